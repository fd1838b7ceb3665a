#pragma once
// Small files in a private subdirectory of the state directory (approvals,
// the runs ledger), kept as the journal keeps its records: the directory is
// ours with mode 0700; every file is written whole to a temporary name,
// flushed, renamed into place and the directory flushed, so a crash leaves
// either the old file or the new one; a file is read only when it is a
// regular file of ours that no one else may read or write.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmorin/random_bytes/error.hpp"
#include "velmorin/random_bytes/posix_file.hpp"

namespace velmorin::recipes {

// How the name of a file being written starts until it is renamed into
// place; one a crash interrupted stays under it, and readers skip it.
inline constexpr std::string_view temporary_prefix = ".tmp-";

class StateDir {
 public:
  // Opens `name` inside `state_dir`, making it (mode 0700) when absent.
  // Failures: state_directory_unavailable (no state directory),
  // unsafe_state_directory (not a real directory of ours with mode 0700),
  // state_unavailable.
  [[nodiscard]] static Result<StateDir> open(const std::filesystem::path& state_dir,
                                             std::string_view name);
  // The same without making it: nullopt when it does not exist.
  [[nodiscard]] static Result<std::optional<StateDir>> open_existing(
      const std::filesystem::path& state_dir, std::string_view name);

  // Replaces (or makes) the file `name` with `text`, crash-safe. Failure:
  // state_unavailable.
  [[nodiscard]] Status write(std::string_view name, std::string_view text) const;
  // The file's text; nullopt when it does not exist. Failures:
  // unsafe_state_directory (not a regular file of ours, or open to others),
  // invalid_state (longer than `cap`), state_unavailable.
  [[nodiscard]] Result<std::optional<std::string>> read(std::string_view name,
                                                        std::size_t cap) const;
  // Removes the file (absent is fine); the directory is flushed by flush().
  [[nodiscard]] Status remove(std::string_view name) const;
  [[nodiscard]] Status flush() const;
  // The names of the files that start with `prefix` and end with `suffix`.
  [[nodiscard]] Result<std::vector<std::string>> names(std::string_view prefix,
                                                       std::string_view suffix) const;

  [[nodiscard]] int fd() const noexcept { return fd_.get(); }

  // Wraps an opened and checked directory.
  [[nodiscard]] static StateDir adopt(posix::UniqueFd fd);

 private:
  explicit StateDir(posix::UniqueFd fd) : fd_(std::move(fd)) {}
  posix::UniqueFd fd_;
};

// Reads an opened regular file to its end, or to one byte past `cap` when it
// is longer: what a caller needs to tell a file over its cap. `size` is what
// fstat gave; the buffer starts there and grows only for a file that grew
// since, so a file of a few hundred bytes under a cap of hundreds of
// kilobytes costs its own size, not the cap's zeroed pages. nullopt (errno
// set) when a read fails.
[[nodiscard]] std::optional<std::string> read_capped(int fd, off_t size, std::size_t cap);

// An exclusive lock on a file inside a state subdirectory, held until the
// object goes (flock: it dies with the process, so a crash leaves no lock).
class FileLock {
 public:
  // Waits for the lock on `name` (made when absent). Failure: state_unavailable.
  [[nodiscard]] static Result<FileLock> take(const StateDir& dir, std::string_view name);
  // Takes the lock only when it is free: nullopt when another holds it.
  [[nodiscard]] static Result<std::optional<FileLock>> try_take(const StateDir& dir,
                                                                std::string_view name);
  // Lets the lock go before the object does.
  void release() noexcept { fd_.reset(); }

 private:
  explicit FileLock(posix::UniqueFd fd) : fd_(std::move(fd)) {}
  posix::UniqueFd fd_;
};

}  // namespace velmorin::recipes
