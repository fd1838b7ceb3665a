#include "json_out.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

namespace velmorin::mcp {

namespace {

// RFC 3629 well-formedness, the same test the JSON library applies before it
// replaces anything.
bool is_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;
      if (b == 0xED) high = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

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

// Keys and punctuation need no escaping; a helper keeps the call sites short.
void key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

void string_member(std::string& out, std::string_view name, std::string_view value) {
  key(out, name);
  append_json_string(out, value);
}

void uint_member(std::string& out, std::string_view name, std::uint64_t value) {
  key(out, name);
  append_json_uint(out, value);
}

// One entry with its members in declaration order; absent values are left out.
void listed_structured(std::string& out, const app::Listed& listed) {
  out += '{';
  string_member(out, "label", listed.label);
  out += ',';
  uint_member(out, "version", listed.version);
  out += ',';
  uint_member(out, "bytes", listed.bytes);
  out += ',';
  string_member(out, "status", listed.status);
  if (listed.entropy_mode) {
    out += ',';
    string_member(out, "entropy_mode", *listed.entropy_mode);
  }
  if (listed.created_at) {
    out += ',';
    uint_member(out, "created_at", *listed.created_at);
  }
  if (listed.reference) {
    out += ',';
    string_member(out, "reference", *listed.reference);
  }
  out += '}';
}

// The same entry with its keys in ascending byte order.
void listed_sorted(std::string& out, const app::Listed& listed) {
  out += '{';
  uint_member(out, "bytes", listed.bytes);
  if (listed.created_at) {
    out += ',';
    uint_member(out, "created_at", *listed.created_at);
  }
  if (listed.entropy_mode) {
    out += ',';
    string_member(out, "entropy_mode", *listed.entropy_mode);
  }
  out += ',';
  string_member(out, "label", listed.label);
  if (listed.reference) {
    out += ',';
    string_member(out, "reference", *listed.reference);
  }
  out += ',';
  string_member(out, "status", listed.status);
  out += ',';
  uint_member(out, "version", listed.version);
  out += '}';
}

template <typename Entry>
void listing_object(std::string& out, const app::Listing& listing, Entry entry) {
  // "label_prefix" sorts before "secrets", so both orders agree here.
  out += '{';
  string_member(out, "label_prefix", listing.label_prefix);
  out += ',';
  key(out, "secrets");
  out += '[';
  bool first = true;
  for (const app::Listed& listed : listing.secrets) {
    if (!first) out += ',';
    first = false;
    entry(out, listed);
  }
  out += "]}";
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  if (!is_utf8(text)) {
    // Rare enough (the journal's reader accepts only valid UTF-8) that the
    // library's own replacement rules are used rather than copied.
    out += nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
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
  // About 130 bytes per entry in the sorted text; the escaped copy and the
  // structured copy together take a little over twice that.
  std::string text;
  text.reserve(64 + listing.label_prefix.size() + 160 * listing.secrets.size());
  listing_object(text, listing, listed_sorted);

  std::string out;
  out.reserve(128 + text.size() * 2 + text.size() / 4);
  out += R"({"content":[{"type":"text","text":)";
  append_json_string(out, text);
  out += R"(}],"structuredContent":)";
  text.clear();
  text.shrink_to_fit();
  listing_object(out, listing, listed_structured);
  out += R"(,"isError":false})";
  return out;
}

}  // namespace velmorin::mcp
