#pragma once
// Runs one approved recipe's program as a hardened child: its own session and
// process group, only the given environment, no inherited descriptors, no new
// privileges, no core dump, a time limit that ends the whole group (and, as a
// child subreaper, any descendant that left it). Secrets reach the child only
// through standard input and sealed memory files, never through argv; the
// environment carries one only when the recipe acknowledged that.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "recipes/program.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::recipes {

// One argv element: literal text, or the path (/dev/fd/N) of the sealed
// memory file `fd_files[index]`.
struct FdPath {
  std::size_t index = 0;
};
using LaunchArg = std::variant<std::string, FdPath>;

// Which of the child's output streams a chunk came from.
enum class Stream { out, err };

struct Launch {
  const Program* program = nullptr;   // opened and checked by open_program
  std::string argv0;                  // the recipe's `program` text
  std::vector<LaunchArg> args;        // argv after argv0
  std::vector<SecretBuffer> env;      // whole environment, each "NAME=value"
  std::optional<SecretBuffer> stdin_bytes;  // nullopt: an empty standard input
  std::vector<SecretBuffer> fd_files; // contents of the sealed memory files, mode 0400
  std::string cwd;
  std::chrono::seconds timeout{30};
  // Each chunk of output as it arrives. Empty: output is drained and
  // discarded, so a chatty program never blocks on a full pipe.
  std::function<void(Stream, std::span<const std::uint8_t>)> on_output;
};

enum class RunStatus { succeeded, failed, timed_out };

struct Outcome {
  RunStatus status = RunStatus::failed;
  std::optional<int> exit_code;        // set only when the program exited
  std::chrono::milliseconds duration{0};
};

enum class LaunchFault {
  resources,     // pipes, memory files or the fork failed
  exec_failed,   // the child could not start the program (reported through a pipe)
  cwd_failed,    // the working directory could not be entered
  hardening_failed,  // the child could not take its limits (a core limit of 1 above all)
};

// Runs the program and waits for it, its group and its stray descendants.
// Secret buffers in `launch` are wiped once delivered. Thread-safe: several
// launches may run at once on different threads.
//
// Strays: when the program has ended (or timed out), its process group is
// killed with SIGKILL. Its descendants outside the group are reparented to
// this process (a subreaper) as their parents die: a child of this process
// that is not the program of a run in progress is killed when it is in the
// program's session, or when no run it could belong to is still going (it
// started before every other run's program); otherwise it is left for the
// run that ends after it, which finds it the same way. Dead children that are
// no run's program are reaped. So a process that runs recipes must start no
// other children that outlive a call, and must never wait for any child
// (wait(-1)).
//
// The child takes a core limit of 1 (which also stops a piped core pattern),
// so this process's hard limit must be at least 1; where it is 0, every run
// fails with hardening_failed. An exception from `on_output` stops the passing
// on of output, not the run.
[[nodiscard]] std::expected<Outcome, LaunchFault> run(Launch launch);

// Makes this process a child subreaper, so descendants that leave a recipe's
// group are reparented here and can be ended. Called once at start-up by a
// process that may run recipes.
[[nodiscard]] bool become_subreaper() noexcept;

}  // namespace velmorin::recipes
