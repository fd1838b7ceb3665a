#include "cli/confirmation.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace velmorin::cli {

namespace {

// Nobody types a label this long; a longer line cannot match and is not kept.
constexpr std::size_t max_answer = 4096;

// One decoded UTF-8 sequence: its code point and length in bytes.
struct Scalar {
  char32_t value;
  std::size_t length;
};

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF.
std::optional<Scalar> decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return Scalar{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t min = 0;
  if ((lead & 0xE0U) == 0xC0U) {
    length = 2, value = lead & 0x1FU, min = 0x80;
  } else if ((lead & 0xF0U) == 0xE0U) {
    length = 3, value = lead & 0x0FU, min = 0x800;
  } else if ((lead & 0xF8U) == 0xF0U) {
    length = 4, value = lead & 0x07U, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0U) != 0x80U) return std::nullopt;
    value = (value << 6U) | (byte(at + i) & 0x3FU);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Scalar{value, length};
}

// The Unicode White_Space property (PropList.txt), all 25 code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Reads one line (up to and including the first newline, or to the end of
// input) byte by byte, so nothing after the line is consumed. A line longer
// than max_answer is kept only to one byte past it. Failure:
// no_confirmation_read on a read error.
std::expected<std::string, Failure> read_line() {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Failure::no_confirmation_read);
    if (n == 0) return line;
    if (line.size() <= max_answer) line += c;
    if (c == '\n') return line;
  }
}

}  // namespace

std::expected<std::string_view, Failure> confirmation_answer(std::string_view line) {
  std::vector<Scalar> scalars;
  for (std::size_t at = 0; at < line.size();) {
    const auto scalar = decode_at(line, at);
    if (!scalar) return std::unexpected(Failure::no_confirmation_read);
    scalars.push_back(*scalar);
    at += scalar->length;
  }
  std::size_t begin = 0;
  std::size_t first = 0;
  while (first < scalars.size() && is_white_space(scalars[first].value)) {
    begin += scalars[first++].length;
  }
  std::size_t end = line.size();
  for (std::size_t last = scalars.size(); last > first && is_white_space(scalars[last - 1].value);
       --last) {
    end -= scalars[last - 1].length;
  }
  return line.substr(begin, end - begin);
}

CommandResult confirm(std::string_view expected, Failure refusal) {
  const auto line = read_line();
  if (!line) return std::unexpected(CommandFailure{line.error()});
  // An over-long line was cut short and cannot be the answer, whatever it held.
  if (line->size() > max_answer) return std::unexpected(CommandFailure{refusal});
  const auto answer = confirmation_answer(*line);
  if (!answer) return std::unexpected(CommandFailure{answer.error()});
  if (*answer != expected) return std::unexpected(CommandFailure{refusal});
  return {};
}

}  // namespace velmorin::cli
