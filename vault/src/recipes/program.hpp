#pragma once
// The program a recipe names, opened once: the path is resolved, every
// directory on the way and the file itself are checked, and the descriptor
// that was hashed is the one that later runs, so a file swapped after the
// check is never executed.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "velmorin/random_bytes/posix_file.hpp"

namespace velmorin::recipes {

enum class ProgramFault {
  not_absolute,   // the recipe's path does not start with '/'
  not_found,      // the path or a component of it does not exist
  not_regular,    // the resolved path is not a regular file
  not_executable, // no execute permission for the user
  unsafe_owner,   // a component or the file is owned by neither root nor the user
  writable,       // a component or the file is writable by group or others
  unreadable,     // the file could not be opened or read for hashing
};

struct Program {
  posix::UniqueFd fd;                     // the opened file; runs through execveat
  std::string resolved_path;              // symbolic links followed
  std::array<std::uint8_t, 32> sha256{};  // of the bytes read through `fd`
  bool script = false;                    // starts with "#!": the fd stays open for the interpreter
};

// Resolves, checks and hashes `path`. On a fault, `where` (when given) names
// the path component that failed, for the owner's message.
[[nodiscard]] std::expected<Program, ProgramFault> open_program(std::string_view path,
                                                                std::string* where = nullptr);

// The fault's owner-facing text, for `check`, `approve` and `recipes`.
[[nodiscard]] std::string_view describe(ProgramFault fault) noexcept;

}  // namespace velmorin::recipes
