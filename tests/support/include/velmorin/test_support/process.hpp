#pragma once
// The one process runner of the tests: runs a program as a child process with
// argv, environment, bytes for standard input (or a descriptor of the test's
// own), and captures standard output, standard error and exit status.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorin::test {

struct ProcessOptions {
  std::vector<std::string> argv;                // argv[0] is the program's path
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; nullopt inherits ours
  std::string input;                            // written to standard input, which is then closed
  int stdin_fd = -1;          // if >= 0, the child's standard input instead of `input`
  std::filesystem::path cwd;  // empty: ours
};

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;                // exit status, or -1 when the child was killed by a signal
  int signal = 0;                 // the signal that killed it, or 0
  std::size_t input_written = 0;  // how much of `input` the child took before it closed its end
};

// Starts the child (argv[0] is looked up in PATH when it has no slash), feeds
// its standard input, collects both outputs until the child closes them, and
// waits for it. Throws std::runtime_error if the child cannot be started.
[[nodiscard]] ProcessResult run_process(const ProcessOptions& options);

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// run_process with our environment changed by `changes` and `input` on
// standard input.
[[nodiscard]] ProcessResult run_process(std::vector<std::string> argv,
                                        const EnvChanges& changes = {},
                                        std::string_view input = {});

// The path of the running test executable, for re-running one of its tests
// in a child process.
[[nodiscard]] std::string self_executable();

}  // namespace velmorin::test
