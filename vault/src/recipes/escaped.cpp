#include "recipes/escaped.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include "velmorin/sealed_core/utf8.hpp"

namespace velmorin::recipes {

namespace {

// Unicode's format characters (general category Cf), as ranges.
constexpr std::array<std::pair<char32_t, char32_t>, 22> format_ranges{{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0x2028, 0x2029},  // and the line and paragraph separators
}};

}  // namespace

bool hidden_code_point(char32_t c) noexcept {
  // C0 controls (newline included), DEL and the C1 range 0x7F to 0x9F.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;  // Cc
  for (const auto& [first, last] : format_ranges) {
    if (c >= first && c <= last) return true;
  }
  return false;
}

namespace {

std::string escape(std::string_view text, bool json) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence(text.substr(at), &bad);
    if (length == 0) {
      // Escapes at least one byte, so the loop always moves forward; the bound on at stops a count
      // that runs past the end.
      const std::size_t skip = bad == 0 ? 1 : bad;
      for (std::size_t i = 0; i < skip && at < text.size(); ++i, ++at) {
        std::array<char, 8> buffer{};
        std::snprintf(buffer.data(), buffer.size(), "\\x%02X",
                      static_cast<unsigned>(static_cast<unsigned char>(text[at])));
        out += buffer.data();
      }
      continue;
    }
    const std::string_view sequence = text.substr(at, length);
    const char32_t c = utf8_code_point(sequence);
    at += length;
    if (c == '\\' && !json) {
      out += "\\\\";
    } else if (c == '\n' && json) {
      out += '\n';
    } else if (hidden_code_point(c)) {
      std::array<char, 16> buffer{};
      std::snprintf(buffer.data(), buffer.size(), "\\u{%04X}", static_cast<unsigned>(c));
      out += buffer.data();
    } else {
      out += sequence;
    }
  }
  return out;
}

}  // namespace

std::string escaped(std::string_view text) { return escape(text, false); }

std::string escaped_json(std::string_view text) { return escape(text, true); }

}  // namespace velmorin::recipes
