#include "velmorin/sealed_core/strict_json.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

namespace velmorin::strict_json {

namespace {

// Thrown by parse_unique_names for the first member name an object repeats.
struct RepeatedName {
  std::string name;
};

// nlohmann's own parse of one JSON value with one rule added: a member name
// repeated in any object throws RepeatedName. A syntax error throws
// nlohmann's parse_error.
Json parse_unique_names(std::string_view text) {
  // The parser callback sees every member name before its value; a stack of
  // name sets (one per open object) finds a repeated name at any depth. The
  // name is copied only when it is repeated.
  std::vector<std::set<std::string>> open;
  auto reject_repeated = [&open](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open.emplace_back(); break;
      case Json::parse_event_t::object_end: open.pop_back(); break;
      case Json::parse_event_t::key: {
        const auto [at, added] = open.back().insert(parsed.get<std::string>());
        if (!added) throw RepeatedName{*at};
        break;
      }
      default: break;
    }
    return true;
  };
  return Json::parse(text.begin(), text.end(), reject_repeated,
                     /*allow_exceptions=*/true, /*ignore_comments=*/false);
}

// Sets the line and column (both from 1) of the byte at 1-based position
// `byte`, as the parser counts its position.
void place(Fault& fault, std::string_view text, std::size_t byte) {
  const std::size_t before = std::min(byte == 0 ? 0 : byte - 1, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  fault.line = line;
  fault.column = before - line_start + 1;
}

// The parser words a syntax error as "syntax error while parsing <context> -
// <what it met>[; expected <token>]", where what it met is "unexpected
// <token>" or a lexical error followed by a quotation of what it had read;
// a lexical error about a control character also names the character.
// Neither the quotation nor the character may be shown, so the words are
// rebuilt from the fixed phrases below and nothing else: a message of any
// other shape gives no words.
constexpr std::string_view syntax_lead = "syntax error while parsing ";
constexpr std::string_view contexts[] = {"value", "object key", "object separator", "array",
                                         "object"};
constexpr std::string_view tokens[] = {"true literal",
                                       "false literal",
                                       "null literal",
                                       "string literal",
                                       "number literal",
                                       "'['",
                                       "'{'",
                                       "']'",
                                       "'}'",
                                       "':'",
                                       "','",
                                       "end of input",
                                       "'[', '{', or a literal"};
constexpr std::string_view quotation = "; last read: '";

// A lexical error: how the parser's message begins, and how it is shown.
struct Lexical {
  std::string_view begins;
  std::string_view shown;
};
constexpr Lexical lexical[] = {
    {"invalid string: control character U+",
     "invalid string: a control character, which must be escaped"},
    {"invalid string: ill-formed UTF-8 byte", "invalid string: ill-formed UTF-8 byte"},
    {"invalid string: missing closing quote", "invalid string: missing closing quote"},
    {"invalid string: '\\u' must be followed by 4 hex digits",
     "invalid string: '\\u' must be followed by 4 hex digits"},
    {"invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
     "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
    {"invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF",
     "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
    {"invalid string: forbidden character after backslash",
     "invalid string: forbidden character after backslash"},
    {"invalid number; expected digit after '-'", "invalid number; expected digit after '-'"},
    {"invalid number; expected digit after '.'", "invalid number; expected digit after '.'"},
    {"invalid number; expected '+', '-', or digit after exponent",
     "invalid number; expected '+', '-', or digit after exponent"},
    {"invalid number; expected digit after exponent sign",
     "invalid number; expected digit after exponent sign"},
    {"invalid literal", "invalid literal"},
    {"invalid BOM; must be 0xEF 0xBB 0xBF if given",
     "invalid BOM; must be 0xEF 0xBB 0xBF if given"},
};

std::string syntax_words(std::string_view message) {
  const auto lead = message.find(syntax_lead);
  if (lead == std::string_view::npos) return {};
  std::string_view rest = message.substr(lead + syntax_lead.size());

  const auto context =
      std::find_if(std::begin(contexts), std::end(contexts), [&](std::string_view c) {
        return rest.starts_with(c) && rest.substr(c.size()).starts_with(" - ");
      });
  if (context == std::end(contexts)) return {};
  rest.remove_prefix(context->size() + 3);

  std::string_view expected;
  for (std::string_view token : tokens) {
    const std::size_t size = token.size() + 11;  // "; expected " and the token
    if (rest.size() > size && rest.ends_with(token) &&
        rest.substr(rest.size() - size).starts_with("; expected ")) {
      expected = token;
      rest.remove_suffix(size);
      break;
    }
  }

  std::string met;
  constexpr std::string_view unexpected = "unexpected ";
  if (rest.starts_with(unexpected) &&
      std::find(std::begin(tokens), std::end(tokens), rest.substr(unexpected.size())) !=
          std::end(tokens)) {
    met = rest;
  } else {
    const auto error = std::find_if(std::begin(lexical), std::end(lexical), [&](const Lexical& l) {
      return rest.starts_with(l.begins) &&
             rest.find(quotation, l.begins.size()) != std::string_view::npos;
    });
    if (error == std::end(lexical)) return {};
    met = error->shown;
  }

  std::string words(syntax_lead);
  words += *context;
  words += " - ";
  words += met;
  if (!expected.empty()) {
    words += "; expected ";
    words += expected;
  }
  return words;
}

Fault fault_of(Fault::Kind kind) {
  Fault fault;
  fault.kind = kind;
  return fault;
}

}  // namespace

std::expected<Json, Fault> parse_explained(std::string_view text) {
  // nlohmann skips a leading byte-order mark; a strict document has only
  // whitespace around its value.
  if (text.starts_with("\xEF\xBB\xBF"))
    return std::unexpected(fault_of(Fault::Kind::byte_order_mark));
  // nlohmann takes a NUL byte outside a string for the end of the input and
  // would accept whatever follows it. A raw NUL is never valid JSON (between
  // values it is not whitespace, inside a string it must be escaped), so one
  // anywhere rejects the document.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    Fault fault = fault_of(Fault::Kind::nul_byte);
    place(fault, text, nul + 1);
    return std::unexpected(std::move(fault));
  }
  try {
    Json value = parse_unique_names(text);
    if (value.is_discarded()) return std::unexpected(fault_of(Fault::Kind::other));
    return value;
  } catch (RepeatedName& repeated) {
    Fault fault = fault_of(Fault::Kind::repeated_name);
    fault.name = std::move(repeated.name);
    return std::unexpected(std::move(fault));
  } catch (const Json::parse_error& error) {
    Fault fault = fault_of(Fault::Kind::syntax);
    place(fault, text, error.byte);
    fault.words = syntax_words(error.what());
    return std::unexpected(std::move(fault));
  } catch (const Json::exception&) {
    return std::unexpected(fault_of(Fault::Kind::other));
  }
}

std::optional<Json> parse(std::string_view text) noexcept {
  try {
    auto value = parse_explained(text);
    if (!value) return std::nullopt;
    return std::move(*value);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> as_string(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint8_t> as_u8(const Json& value) {
  auto v = as_u64(value);
  if (!v || *v > 255) return std::nullopt;
  return static_cast<std::uint8_t>(*v);
}

std::optional<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

Object::Object(const Json& value) {
  if (value.is_object()) object_ = &value;
}

const Json* Object::get(std::string_view name) {
  if (object_ == nullptr) return nullptr;
  known_.emplace_back(name);
  auto it = object_->find(std::string(name));
  return it == object_->end() ? nullptr : &*it;
}

const Json* Object::get_non_null(std::string_view name) {
  const Json* v = get(name);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

bool Object::only_known() const { return object_ != nullptr && first_unknown() == nullptr; }

const std::string* Object::first_unknown() const {
  if (object_ == nullptr) return nullptr;
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    if (std::find(known_.begin(), known_.end(), it.key()) == known_.end()) return &it.key();
  }
  return nullptr;
}

}  // namespace velmorin::strict_json
