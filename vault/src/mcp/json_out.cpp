#include "mcp/json_out.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "velmorin/sealed_core/utf8.hpp"

namespace velmorin::mcp {

namespace {

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const std::array<char, 6> u{'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
        out.append(u.data(), u.size());
      }
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

// Writes JSON either as it is (Nested false) or already escaped as the
// contents of a JSON string (Nested true), so the text copy of a listing goes
// straight into the reply without a buffer of its own.
template <bool Nested>
struct Out {
  std::string& out;
  std::string scratch;  // one value at a time, for the nested form

  void key(std::string_view name) {
    out += Nested ? "\\\"" : "\"";
    out += name;
    out += Nested ? "\\\":" : "\":";
  }
  void string(std::string_view name, std::string_view value) {
    key(name);
    if constexpr (Nested) {
      scratch.clear();
      append_json_string(scratch, value);
      // What is escaped once is valid UTF-8 without control characters:
      // only quotes and backslashes need escaping a second time.
      append_escaped(out, scratch);
    } else {
      append_json_string(out, value);
    }
  }
  void uint(std::string_view name, std::uint64_t value) {
    key(name);
    append_json_uint(out, value);
  }
};

// One entry with its members in declaration order; absent values are left out.
template <bool Nested>
void listed_structured(Out<Nested>& o, const app::Listed& listed) {
  o.out += '{';
  o.string("label", listed.label);
  o.out += ',';
  o.uint("version", listed.version);
  o.out += ',';
  o.uint("bytes", listed.bytes);
  o.out += ',';
  o.string("status", app::status_word(listed.status));
  if (listed.entropy_mode) {
    o.out += ',';
    o.string("entropy_mode", listed.entropy_mode->text());
  }
  if (listed.created_at) {
    o.out += ',';
    o.uint("created_at", *listed.created_at);
  }
  if (listed.reference) {
    o.out += ',';
    o.string("reference", *listed.reference);
  }
  o.out += '}';
}

// The same entry with its keys in ascending byte order.
template <bool Nested>
void listed_sorted(Out<Nested>& o, const app::Listed& listed) {
  o.out += '{';
  o.uint("bytes", listed.bytes);
  if (listed.created_at) {
    o.out += ',';
    o.uint("created_at", *listed.created_at);
  }
  if (listed.entropy_mode) {
    o.out += ',';
    o.string("entropy_mode", listed.entropy_mode->text());
  }
  o.out += ',';
  o.string("label", listed.label);
  if (listed.reference) {
    o.out += ',';
    o.string("reference", *listed.reference);
  }
  o.out += ',';
  o.string("status", app::status_word(listed.status));
  o.out += ',';
  o.uint("version", listed.version);
  o.out += '}';
}

template <bool Nested, typename Entry>
void listing_object(Out<Nested>& o, const app::Listing& listing, Entry entry) {
  // "label_prefix" sorts before "secrets", so both orders agree here.
  o.out += '{';
  o.string("label_prefix", listing.label_prefix);
  o.out += ',';
  o.key("secrets");
  o.out += '[';
  bool first = true;
  for (const app::Listed& listed : listing.secrets) {
    if (!first) o.out += ',';
    first = false;
    entry(o, listed);
  }
  o.out += "]}";
}

// Room for the whole result, so the buffer never grows by copying: the
// members' names and punctuation per entry, every string value escaped up to
// twice over in the text copy and once in the structured copy.
std::size_t result_size_hint(const app::Listing& listing) {
  std::size_t values = listing.label_prefix.size();
  for (const app::Listed& l : listing.secrets) {
    values += l.label.size() + app::status_word(l.status).size();
    if (l.entropy_mode) values += l.entropy_mode->text().size();
    if (l.reference) values += l.reference->size();
  }
  return 256 + 2 * listing.label_prefix.size() + 320 * listing.secrets.size() + 2 * values +
         values / 8;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (!is_utf8(text)) {
    // Rare enough (the journal's reader accepts only valid UTF-8) that the
    // library's own replacement rules are used rather than copied.
    out += nlohmann::json(std::string(text))
               .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  append_escaped(out, text);
  out += '"';
}

void append_json_uint(std::string& out, std::uint64_t value) {
  std::array<char, 20> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  (void)ec;  // 20 digits hold every 64-bit value
  out.append(digits.data(), end);
}

std::string listing_result(const app::Listing& listing) {
  std::string out;
  out.reserve(result_size_hint(listing));
  out += R"({"content":[{"type":"text","text":")";
  Out<true> text{out, {}};
  listing_object(text, listing, listed_sorted<true>);
  out += R"("}],"structuredContent":)";
  Out<false> structured{out, {}};
  listing_object(structured, listing, listed_structured<false>);
  out += R"(,"isError":false})";
  return out;
}

}  // namespace velmorin::mcp
