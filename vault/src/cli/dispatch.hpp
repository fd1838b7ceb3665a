#pragma once
// The owner command dispatcher: parses the arguments of an owner command,
// loads the configuration, builds the vault, runs the command and prints any
// failure on standard error.

#include <string>
#include <string_view>
#include <vector>

namespace velmorin::cli {

// `command` is one of list, reveal, delete, totp-qr, totp, prune, relocate,
// check; `args` are the arguments after it. Returns the process exit status
// (0, 1 or 2).
[[nodiscard]] int run(std::string_view command, std::vector<std::string> args);

}  // namespace velmorin::cli
