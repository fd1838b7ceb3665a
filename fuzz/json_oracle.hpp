#pragma once
// A second opinion on every JSON document a harness's reader takes or turns
// away: simdjson, a strict RFC 8259 parser written independently of ours.
// When our reader accepts a text, simdjson must accept the same bytes and
// read the same value; when ours refuses it on a ground of JSON syntax,
// simdjson must refuse it too. A check on round trips alone never sees a
// reader that accepts what is not JSON at all.
//
// Where our readers knowingly differ from plain RFC 8259, the harness names
// the rule once and the oracle applies it before comparing:
// - a leading byte order mark, which the MCP line reader strips (the strict
//   readers refuse it, as simdjson does);
// - integers beyond 64 bits, which our parser reads as the nearest double
//   while simdjson refuses them: such an integer is handed to simdjson with
//   ".0" after it, the same number as a double;
// - a member name repeated in an object, which the MCP reader takes with
//   the last value (RFC 8259 leaves that open): simdjson's last one counts.
// Members a reader ignores need no rule: the whole value is compared.

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "fuzz_check.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::fuzz {

struct JsonRules {
  bool strip_bom = false;      // a leading byte order mark is not part of the document
  bool last_repeated = false;  // a repeated member name keeps its last value
};

namespace oracle_detail {

inline std::string_view apply_bom(std::string_view text, const JsonRules& rules) {
  if (rules.strip_bom && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

// True when the digits (with an optional '-') fit neither int64 nor uint64.
inline bool beyond_64_bits(std::string_view token) {
  const bool negative = token.starts_with('-');
  std::string_view digits = token.substr(negative ? 1 : 0);
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (digits.size() != limit.size()) return digits.size() > limit.size();
  return digits > limit;
}

// The text with ".0" after every integer outside strings that our parser
// reads as a double for being beyond 64 bits. A token that is not a number
// of JSON stays as invalid as it was: only whole digit runs are extended.
inline std::string widen_big_integers(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    const bool starts_number = (c >= '0' && c <= '9') || (c == '-' && i + 1 < text.size() &&
                                                          text[i + 1] >= '0' && text[i + 1] <= '9');
    const bool after_word =
        !out.empty() &&
        ((out.back() >= '0' && out.back() <= '9') || (out.back() >= 'a' && out.back() <= 'z') ||
         (out.back() >= 'A' && out.back() <= 'Z') || out.back() == '.' || out.back() == '+' ||
         out.back() == '-');
    if (!starts_number || after_word) {
      out += c;
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    const std::string_view token = text.substr(i, end - i);
    out += token;
    const bool integer =
        end == text.size() || (text[end] != '.' && text[end] != 'e' && text[end] != 'E');
    if (integer && beyond_64_bits(token)) out += ".0";
    i = end;
  }
  return out;
}

// simdjson's reading of a text, allowed as deep as the text could nest.
struct Reading {
  simdjson::dom::parser parser;
  simdjson::padded_string padded;
  simdjson::dom::element root;
  simdjson::error_code error = simdjson::SUCCESS;

  explicit Reading(std::string_view text, const JsonRules& rules)
      : padded(widen_big_integers(apply_bom(text, rules))) {
    error = parser.allocate(padded.size() + 1, padded.size() + 2);
    if (error == simdjson::SUCCESS) error = parser.parse(padded).get(root);
  }
};

// Same number: integers exactly, doubles as values. Json is nlohmann's
// json or ordered_json, whichever the reader uses.
template <class Json>
bool same_number(const Json& ours, simdjson::dom::element theirs) {
  using simdjson::dom::element_type;
  const element_type type = theirs.type();
  if (ours.is_number_float()) {
    if (type != element_type::DOUBLE) return false;
    return ours.template get<double>() == theirs.get_double().value_unsafe();
  }
  if (ours.is_number_unsigned()) {
    const std::uint64_t value = ours.template get<std::uint64_t>();
    if (type == element_type::UINT64) return value == theirs.get_uint64().value_unsafe();
    if (type == element_type::INT64) {
      const std::int64_t other = theirs.get_int64().value_unsafe();
      return other >= 0 && std::uint64_t(other) == value;
    }
    return false;
  }
  if (ours.is_number_integer()) {
    const std::int64_t value = ours.template get<std::int64_t>();
    if (type == element_type::INT64) return value == theirs.get_int64().value_unsafe();
    if (type == element_type::UINT64) {
      return value >= 0 && std::uint64_t(value) == theirs.get_uint64().value_unsafe();
    }
    return false;
  }
  return false;
}

// The two values are equal, compared without recursion (a document may nest
// as deep as it is long).
template <class Json>
bool same_value(const Json& ours, simdjson::dom::element theirs, const JsonRules& rules) {
  using simdjson::dom::element_type;
  std::vector<std::pair<const Json*, simdjson::dom::element>> todo{{&ours, theirs}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    switch (b.type()) {
      case element_type::NULL_VALUE:
        if (!a->is_null()) return false;
        break;
      case element_type::BOOL:
        if (!a->is_boolean() || a->template get<bool>() != b.get_bool().value_unsafe())
          return false;
        break;
      case element_type::STRING:
        if (!a->is_string() ||
            a->template get_ref<const std::string&>() != b.get_string().value_unsafe())
          return false;
        break;
      case element_type::INT64:
      case element_type::UINT64:
      case element_type::DOUBLE:
        if (!a->is_number() || !same_number(*a, b)) return false;
        break;
      case element_type::ARRAY: {
        if (!a->is_array()) return false;
        const simdjson::dom::array items = b.get_array().value_unsafe();
        if (items.size() != a->size()) return false;
        std::size_t i = 0;
        for (simdjson::dom::element item : items) todo.emplace_back(&(*a)[i++], item);
        break;
      }
      case element_type::OBJECT: {
        if (!a->is_object()) return false;
        std::map<std::string_view, simdjson::dom::element> members;
        for (simdjson::dom::key_value_pair member : b.get_object().value_unsafe()) {
          const bool added = members.insert_or_assign(member.key, member.value).second;
          if (!added && !rules.last_repeated) return false;
        }
        if (members.size() != a->size()) return false;
        for (const auto& [name, value] : members) {
          const auto at = a->find(std::string(name));
          if (at == a->end()) return false;
          todo.emplace_back(&*at, value);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace oracle_detail

// Our reader accepted `text` and read `ours` from it: simdjson must accept
// the same bytes and read the same value.
template <class Json>
void json_accepted(std::string_view text, const Json& ours, const JsonRules& rules = {}) {
  oracle_detail::Reading reading(text, rules);
  if (reading.error != simdjson::SUCCESS) {
    std::fprintf(stderr, "simdjson refuses what ours accepts: %s\n",
                 simdjson::error_message(reading.error));
  }
  FUZZ_CHECK(reading.error == simdjson::SUCCESS);
  FUZZ_CHECK(oracle_detail::same_value(ours, reading.root, rules));
}

// Our reader refused `text` on a ground of JSON syntax: so must simdjson.
inline void json_refused(std::string_view text, const JsonRules& rules = {}) {
  oracle_detail::Reading reading(text, rules);
  if (reading.error == simdjson::SUCCESS) {
    std::fprintf(stderr, "simdjson accepts what ours refuses as not JSON\n");
  }
  FUZZ_CHECK(reading.error != simdjson::SUCCESS);
}

// The oracle for a reader built on the strict parser (configuration, journal
// records, retired labels, sealed messages): what the parser reads, simdjson
// reads the same; what it refuses as a syntax error or for a raw NUL byte,
// simdjson refuses. A byte order mark is refused by both, a repeated member
// name is only ours to refuse, and a number out of range leaves RFC 8259
// open. `reader_accepted` is the reader's own answer: it may refuse valid
// JSON for its content, never accept what the parser did not read.
inline void strict_json_oracle(std::string_view text, bool reader_accepted) {
  const auto document = strict_json::parse_explained(text);
  if (document) {
    json_accepted(text, *document);
    return;
  }
  FUZZ_CHECK(!reader_accepted);
  const auto kind = document.error().kind;
  if (kind == strict_json::Fault::Kind::syntax || kind == strict_json::Fault::Kind::nul_byte ||
      kind == strict_json::Fault::Kind::byte_order_mark) {
    json_refused(text);
  }
}

}  // namespace velmorin::fuzz
