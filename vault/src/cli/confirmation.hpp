#pragma once
// The owner's typed confirmation before a command changes anything for good
// (`delete` asks for the label, `prune` for the word prune).

#include <string_view>

#include "cli/command_result.hpp"

namespace velmorin::cli {

// Reads one line from standard input, byte by byte so nothing after it is
// consumed, and compares the typed answer with `expected`. Failure:
// no_confirmation_read when reading fails or the line is not valid UTF-8;
// `refusal` when the answer differs (a line over 4096 bytes never matches).
[[nodiscard]] CommandResult confirm(std::string_view expected, CommandFault refusal);

// The typed answer with Unicode White_Space removed from both ends. Failure:
// no_confirmation_read when the line is not valid UTF-8.
[[nodiscard]] std::expected<std::string_view, CommandFault> confirmation_answer(
    std::string_view line);

}  // namespace velmorin::cli
