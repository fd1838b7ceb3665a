#pragma once
// The owner command dispatcher: parses the arguments of an owner command,
// loads the configuration, builds the vault, runs the command and prints any
// failure on standard error.

#include <string>
#include <vector>

#include "cli/commands.hpp"

namespace velmorin::cli {

// `args` are the arguments after the command's word. Returns the process exit
// status (0, 1 or 2).
[[nodiscard]] int run(const Command& command, std::vector<std::string> args);

}  // namespace velmorin::cli
