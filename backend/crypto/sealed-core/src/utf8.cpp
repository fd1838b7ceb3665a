/*
 * Checks UTF-8 byte sequences against the RFC 3629 rules. utf8_sequence measures the well-formed
 * sequence at the start of a string and returns 0 if that sequence is ill-formed. It can also
 * report how many leading bytes were valid before the failure. utf8_code_point decodes a sequence
 * that has already been accepted, and is_utf8 walks a whole string sequence by sequence.
 */
#include "velmorin/sealed_core/utf8.hpp"

namespace velmorin {

std::size_t utf8_sequence(std::string_view text, std::size_t* ill_formed) noexcept {
  // Counts the valid prefix. For a lead byte of 0xE0, then 0xA0, then end of input, the function
  // returns 0 with the count at 2.
  if (ill_formed != nullptr) *ill_formed = 1;
  if (text.empty()) return 0;
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // allowed range of the second byte (RFC 3629 section 4)
  // 0xC0 and 0xC1 can only start overlong two-byte forms, so they are rejected. So are bare
  // continuation bytes and leads of 0xF5 or above.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= text.size()) return 0;
    const unsigned char b = byte(i);
    // Only the second byte has a narrowed range; later bytes take the full 0x80..0xBF.
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
    if (ill_formed != nullptr) *ill_formed = i + 1;
  }
  return length;
}

char32_t utf8_code_point(std::string_view sequence) noexcept {
  // The sequence must be non-empty and already validated, since the first byte is read unchecked.
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  // The lead byte keeps 7 - length bits; each continuation byte adds six.
  char32_t value = lead & (0x7FU >> sequence.size());
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    value = (value << 6U) | (static_cast<unsigned char>(sequence[i]) & 0x3FU);
  }
  return value;
}

bool is_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes are stepped over without calling utf8_sequence.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = utf8_sequence(text.substr(i));
    if (length == 0) return false;
    i += length;
  }
  return true;
}

}  // namespace velmorin
