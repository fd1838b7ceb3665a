#pragma once
// One walk over a directory's entries, for the journal's scan and the owner
// commands that inspect the state directory: each entry's name and file-type
// hint, with a failing readdir told apart from the end of the directory.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include "velmorin/random_bytes/error.hpp"

namespace velmorin::posix {

// One entry as readdir gave it. `name` views the entry's own NUL-terminated
// d_name (so name.data() may be passed to the *at calls) and is valid only
// until the walk moves on; `type` is d_type, DT_UNKNOWN where the file system
// gives no hint.
struct DirectoryEntry {
  std::string_view name;
  unsigned char type;
};

class DirectoryListing {
 public:
  // Lists the directory at `path`.
  [[nodiscard]] static Result<DirectoryListing> open(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return std::unexpected(Code::state_unavailable);
    return DirectoryListing(dir);
  }

  // Lists the directory `dir_fd` is open on, through a duplicate of the
  // descriptor (closed with the listing): the directory listed is the one
  // already opened and checked, and no path is walked again. The duplicate
  // shares the descriptor's position, so the listing starts by rewinding.
  [[nodiscard]] static Result<DirectoryListing> of_descriptor(int dir_fd) {
    const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return std::unexpected(Code::state_unavailable);
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
      ::close(listing_fd);
      return std::unexpected(Code::state_unavailable);
    }
    ::rewinddir(dir);
    return DirectoryListing(dir);
  }

  // Calls visit(entry) for every entry, "." and ".." included, in the order
  // the directory gives them. visit returns a Status: its first error ends
  // the walk and is returned. A readdir that fails is state_unavailable, so a
  // partial listing is never taken for the whole directory. Nothing is
  // allocated per entry.
  template <class Visit>
  [[nodiscard]] Status each(Visit&& visit) {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir_.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(Code::state_unavailable);
        return {};
      }
      Status step = visit(DirectoryEntry{std::string_view(entry->d_name), entry->d_type});
      if (!step) return step;
    }
  }

 private:
  explicit DirectoryListing(DIR* dir) noexcept : dir_(dir, &::closedir) {}

  std::unique_ptr<DIR, int (*)(DIR*)> dir_;
};

}  // namespace velmorin::posix
