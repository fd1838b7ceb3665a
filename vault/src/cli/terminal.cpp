#include "cli/terminal.hpp"

#include <unistd.h>

#include "velmorin/random_bytes/posix_file.hpp"

namespace velmorin::cli {

CommandResult require_terminal(Failure refusal) {
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) return {};
  return std::unexpected(CommandFailure{refusal});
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
