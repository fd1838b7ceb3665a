/*
 * Terminal helpers over POSIX calls: isatty checks, the TIOCGWINSZ size query and a complete write
 * to descriptor 1, plus sanitising of text shown to the owner.
 */
#include "cli/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include "velmorin/random_bytes/posix_file.hpp"

namespace velmorin::cli {

CommandResult require_terminal(CommandFault refusal) {
  // isatty returns 1 only for a terminal; both streams must pass.
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) return {};
  return std::unexpected(CommandFailure{refusal});
}

std::optional<WindowSize> window_size() {
  winsize size{};
  // A zero width or height is treated as unknown, like a failed ioctl.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
    return std::nullopt;
  }
  return WindowSize{size.ws_col, size.ws_row};
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x00 to 0x1f and 0x7f become '?'; bytes from 0x80 up pass, so UTF-8 names stay whole.
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

std::string shell_word(std::string_view text) {
  constexpr std::string_view plain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@%";
  // Empty text is quoted, giving '' so it still counts as one argument.
  if (!text.empty() && text.find_first_not_of(plain) == std::string_view::npos) {
    return std::string(text);
  }
  std::string word = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens: it's becomes 'it'\''s'.
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += '\'';
  // printable runs after quoting, so a control character inside the quotes still becomes '?'.
  return printable(word);
}

bool write_stdout(std::string_view text) { return posix::write_all(STDOUT_FILENO, text); }

}  // namespace velmorin::cli
