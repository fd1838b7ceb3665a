#pragma once
// One walk over a directory's entries, for the journal's scans: each entry's
// name and file-type hint, with a failing readdir told apart from the end of
// the directory.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <string_view>
#include <utility>

namespace velmorin::posix {

// Why a directory could not be listed, or not to its end.
enum class ListingFailure {
  not_opened,  // the directory (or a duplicate of its descriptor) could not be opened
  not_read,    // a readdir failed partway through
};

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
  [[nodiscard]] static std::expected<DirectoryListing, ListingFailure> open(const char* path) {
    DIR* dir = ::opendir(path);
    if (dir == nullptr) return std::unexpected(ListingFailure::not_opened);
    return DirectoryListing(dir);
  }

  // Lists the directory `dir_fd` is open on, through a duplicate of the
  // descriptor (closed with the listing): the directory listed is the one
  // already opened and checked, and no path is walked again. The duplicate
  // shares the descriptor's position, so the listing starts by rewinding.
  [[nodiscard]] static std::expected<DirectoryListing, ListingFailure> of_descriptor(int dir_fd) {
    const int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return std::unexpected(ListingFailure::not_opened);
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
      ::close(listing_fd);
      return std::unexpected(ListingFailure::not_opened);
    }
    ::rewinddir(dir);
    return DirectoryListing(dir);
  }

  // The descriptor of the listed directory, valid while the listing lives:
  // files opened relative to it are the listed directory's, whatever happens
  // to its path meanwhile.
  [[nodiscard]] int descriptor() const noexcept { return ::dirfd(dir_.get()); }

  // Calls visit(entry) for every entry, "." and ".." included, in the order
  // the directory gives them, for as long as visit returns true; a visit that
  // returns false ends the walk there, and why is the visitor's to keep. A
  // readdir that fails is not_read, so a partial listing is never taken for
  // the whole directory. Nothing is allocated per entry.
  template <class Visit>
  [[nodiscard]] std::expected<void, ListingFailure> each(Visit&& visit) {
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir_.get());
      if (entry == nullptr) {
        if (errno != 0) return std::unexpected(ListingFailure::not_read);
        return {};
      }
      if (!visit(DirectoryEntry{std::string_view(entry->d_name), entry->d_type})) return {};
    }
  }

 private:
  explicit DirectoryListing(DIR* dir) noexcept : dir_(dir, &::closedir) {}

  std::unique_ptr<DIR, int (*)(DIR*)> dir_;
};

}  // namespace velmorin::posix
