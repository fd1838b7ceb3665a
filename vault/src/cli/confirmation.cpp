#include "cli/confirmation.hpp"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "velmorin/sealed_core/utf8.hpp"

namespace velmorin::cli {

namespace {

// Nobody types a label this long; a longer line cannot match and is not kept.
constexpr std::size_t max_answer = 4096;

// The Unicode White_Space property (PropList.txt), all 25 code points.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Reads one line (up to and including the first newline, or to the end of
// input) byte by byte, so nothing after the line is consumed. A line longer
// than max_answer is kept only to one byte past it. Failure:
// no_confirmation_read on a read error.
std::expected<std::string, CommandFault> read_line() {
  std::string line;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(CommandFault::no_confirmation_read);
    if (n == 0) return line;
    if (line.size() <= max_answer) line += c;
    if (c == '\n') return line;
  }
}

}  // namespace

std::expected<std::string_view, CommandFault> confirmation_answer(std::string_view line) {
  // Each code point with the length of its sequence.
  struct Scalar {
    char32_t value;
    std::size_t length;
  };
  std::vector<Scalar> scalars;
  for (std::size_t at = 0; at < line.size();) {
    const std::size_t length = utf8_sequence(line.substr(at));
    if (length == 0) return std::unexpected(CommandFault::no_confirmation_read);
    scalars.push_back({utf8_code_point(line.substr(at, length)), length});
    at += length;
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

CommandResult confirm(std::string_view expected, CommandFault refusal) {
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
