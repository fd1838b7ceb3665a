#pragma once
// This executable run again the way an MCP client starts the server: with
// only the variables the official SDK passes on (HOME, LOGNAME, PATH, SHELL,
// TERM, USER), plus the variables of the client entry's "env". `init` checks
// the entry it prints this way, so what passes here passes in the client.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::cli {

// The environment an MCP client gives a server: the SDK's variables taken
// from this process, then `extra` ("NAME=value" each).
[[nodiscard]] std::vector<std::string> client_environment(const std::vector<std::string>& extra);

struct ClientRun {
  int status = -1;     // the exit status; -1 when it did not exit normally
  std::string output;  // standard output, at most 1 MiB of it
};

// Runs /proc/self/exe with `args` in `environment`, writes `input` to its
// standard input and reads its standard output. Standard input stays open
// until the output holds `until` (or ends, or `limit` passes), because the
// server drops replies to calls still running when its input ends; empty
// `until` closes it at once. Standard error is discarded. nullopt when the
// child cannot be started.
[[nodiscard]] std::optional<ClientRun> run_as_client(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& environment,
                                                     std::string_view input,
                                                     std::string_view until,
                                                     std::chrono::milliseconds limit);

}  // namespace velmorin::cli
