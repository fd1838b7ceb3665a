#pragma once
// The owner command dispatcher: parses the arguments, finds and loads the
// configuration, builds the vault, runs the command and prints any failure.

#include <string>
#include <string_view>
#include <vector>

namespace velmorin::cli {

// `command` is list, reveal, delete or totp-qr; `args` are the arguments
// after it. Returns the exit status: 0 success, 1 a vault error code, 2 an
// argument, configuration or construction error or a command's message.
int run(std::string_view command, std::vector<std::string> args);

}  // namespace velmorin::cli
