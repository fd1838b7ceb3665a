#include "cli/terminal.hpp"

#include <unistd.h>

#include "velmorin/random_bytes/posix_file.hpp"

namespace velmorin::cli {

CommandResult require_terminal(std::string_view command, std::string_view action) {
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) return {};
  std::string text(command);
  text += ' ';
  text += action;
  text +=
      ", so it runs only in an interactive terminal. Open a terminal and run it there (not "
      "through an agent's shell tool).";
  return std::unexpected(FailureText{std::move(text), false});
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return out;
}

bool write_stdout(std::string_view text) { return posix::write_all(STDOUT_FILENO, text); }

}  // namespace velmorin::cli
