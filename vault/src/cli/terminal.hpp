#pragma once
// The owner's terminal: the precondition of the commands that show secrets,
// unbuffered output, and text made safe to show.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_result.hpp"

namespace velmorin::cli {

// Both standard input and standard output must be terminals, so secrets reach
// the owner's screen and never a pipe an agent reads. `refusal` is the
// command's own failure when they are not.
[[nodiscard]] CommandResult require_terminal(CommandFault refusal);

// The size of the terminal on standard output in character cells; nullopt
// when it cannot be read (no terminal, or one that reports no size, as a
// serial line or a freshly made pseudo-terminal may).
struct WindowSize {
  std::size_t columns = 0;
  std::size_t rows = 0;
};
[[nodiscard]] std::optional<WindowSize> window_size();

// Writes all of `text` to standard output, unbuffered, so no copy of what a
// command shows stays behind in a stdio buffer. False when the write fails.
[[nodiscard]] bool write_stdout(std::string_view text);

// Text from files and records as it may be shown on a terminal: control
// characters become '?', so a name cannot move the cursor or clear the screen.
[[nodiscard]] std::string printable(std::string_view text);

// `text` as one shell word in a command the owner may copy, made printable as
// above: as it is when it holds only characters no shell treats specially,
// else in single quotes (a quote inside written as '\'').
[[nodiscard]] std::string shell_word(std::string_view text);

}  // namespace velmorin::cli
