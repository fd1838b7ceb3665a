/*
 * Keeps small files in a private subdirectory of the state directory, reaching them only through a
 * directory descriptor. open and open_existing both go through open_inside. It checks that the
 * parent and the subdirectory are directories owned by the effective user with mode exactly 0700,
 * then adopts the descriptor into a StateDir. Every later call works relative to that descriptor
 * with openat, unlinkat and renameat, so a path swapped after opening is not followed. write puts
 * text under a temporary name and renames it into place, read checks owner and mode before reading
 * through read_capped, and FileLock holds an flock on a file inside a StateDir.
 */
#include "recipes/state_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace velmorin::recipes {

namespace {

bool private_directory(const struct stat& st) {
  // The 07777 mask also covers the setuid, setgid and sticky bits, so a directory with mode 1700
  // fails even though its permission bits are 0700.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700;
}

Result<std::optional<StateDir>> open_inside(const std::filesystem::path& state_dir,
                                            std::string_view name, bool create);

}  // namespace

Result<StateDir> StateDir::open(const std::filesystem::path& state_dir, std::string_view name) {
  auto dir = open_inside(state_dir, name, true);
  if (!dir) return std::unexpected(dir.error());
  // With create set, open_inside turns a missing subdirectory into state_unavailable rather than
  // nullopt, so this branch only satisfies the type.
  if (!*dir) return std::unexpected(Code::state_unavailable);
  return std::move(**dir);
}

Result<std::optional<StateDir>> StateDir::open_existing(const std::filesystem::path& state_dir,
                                                        std::string_view name) {
  return open_inside(state_dir, name, false);
}

namespace {

Result<std::optional<StateDir>> open_inside(const std::filesystem::path& state_dir,
                                            std::string_view name, bool create) {
  posix::UniqueFd parent = posix::open_directory(state_dir.c_str());
  if (!parent.valid()) {
    // Only a missing state directory is reported as unavailable; any other failure to open it is
    // reported as unsafe.
    return std::unexpected(errno == ENOENT ? Code::state_directory_unavailable
                                           : Code::unsafe_state_directory);
  }
  struct stat st {};
  if (::fstat(parent.get(), &st) != 0) return std::unexpected(Code::state_unavailable);
  if (!private_directory(st)) return std::unexpected(Code::unsafe_state_directory);
  const std::string sub(name);
  // Because of the && short-circuit, mkdirat runs only when create is set. A new entry changes the
  // parent, so the parent is synced to make the entry durable before it is used.
  if (create && ::mkdirat(parent.get(), sub.c_str(), 0700) == 0) {
    if (!posix::sync(parent.get())) return std::unexpected(Code::state_unavailable);
  } else if (create && errno != EEXIST) {
    return std::unexpected(Code::state_unavailable);
  }
  posix::UniqueFd fd(
      ::openat(parent.get(), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // Only open_existing treats a missing subdirectory as absence rather than failure.
    if (errno == ENOENT && !create) return std::optional<StateDir>();
    return std::unexpected(errno == ENOENT ? Code::state_unavailable
                                           : Code::unsafe_state_directory);
  }
  // The check runs on the opened descriptor, not the path, so the directory checked is the one
  // adopted.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Code::state_unavailable);
  if (!private_directory(st)) return std::unexpected(Code::unsafe_state_directory);
  return std::optional<StateDir>(StateDir::adopt(std::move(fd)));
}

}  // namespace

StateDir StateDir::adopt(posix::UniqueFd fd) { return StateDir(std::move(fd)); }

Status StateDir::write(std::string_view name, std::string_view text) const {
  // A name no other writer uses at the same time: the process and a counter.
  static std::atomic<unsigned long> counter{0};
  // The counter is static, so it is shared by every StateDir in the process. With pid 4121 and
  // counter 7, writing "ledger" uses ".tmp-4121-7-ledger".
  const std::string temporary = std::string(temporary_prefix) + std::to_string(::getpid()) + "-" +
                                std::to_string(counter.fetch_add(1)) + "-" + std::string(name);
  const std::string target(name);
  posix::UniqueFd file(::openat(fd_.get(), temporary.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return std::unexpected(Code::state_unavailable);
  // The data is synced before the rename, so the target never appears with partial content. On any
  // failure, || skips the later steps and the temporary is unlinked.
  if (!posix::write_all(file.get(), text) || !posix::sync(file.get()) ||
      ::renameat(fd_.get(), temporary.c_str(), fd_.get(), target.c_str()) != 0) {
    ::unlinkat(fd_.get(), temporary.c_str(), 0);
    return std::unexpected(Code::state_unavailable);
  }
  // Syncing the directory makes the rename itself durable.
  return flush();
}

Result<std::optional<std::string>> StateDir::read(std::string_view name, std::size_t cap) const {
  const std::string file_name(name);
  posix::UniqueFd file(
      ::openat(fd_.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    // ELOOP comes from O_NOFOLLOW meeting a symlink at the name.
    return std::unexpected(errno == ELOOP ? Code::unsafe_state_directory : Code::state_unavailable);
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return std::unexpected(Code::state_unavailable);
  // All group and other bits must be clear: modes 0600 and 0400 pass, 0640 fails.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(Code::unsafe_state_directory);
  }
  // An oversized file is refused before any read. With cap 4096, a file of 5000 bytes gives
  // invalid_state.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > cap) {
    return std::unexpected(Code::invalid_state);
  }
  auto text = read_capped(file.get(), st.st_size, cap);
  if (!text) return std::unexpected(Code::state_unavailable);
  // This catches a file that grew after fstat. read_capped can return cap+1 bytes, and that extra
  // byte marks the file as over.
  if (text->size() > cap) return std::unexpected(Code::invalid_state);
  return text;
}

Status StateDir::remove(std::string_view name) const {
  const std::string file_name(name);
  // A missing file counts as removed, so removing twice succeeds. The directory is not synced
  // here.
  if (::unlinkat(fd_.get(), file_name.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(Code::state_unavailable);
  }
  return {};
}

Status StateDir::flush() const {
  if (!posix::sync(fd_.get())) return std::unexpected(Code::state_unavailable);
  return {};
}

Result<std::vector<std::string>> StateDir::names(std::string_view prefix,
                                                 std::string_view suffix) const {
  // fdopendir takes ownership of the duplicate and closedir closes it, leaving fd_ open. The
  // duplicate shares fd_'s offset, so rewinddir restarts the listing even after an earlier call
  // moved it.
  const int copy = ::dup(fd_.get());
  if (copy < 0) return std::unexpected(Code::state_unavailable);
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return std::unexpected(Code::state_unavailable);
  }
  ::rewinddir(listing);
  std::vector<std::string> out;
  // readdir returns null both at the end and on error, so errno is cleared first and only an error
  // leaves it set.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view entry_name(entry->d_name);
    // The size test keeps the prefix and suffix from overlapping. With prefix "run-" and suffix
    // "-x", the name "run-x" has both ends but fails the length test.
    if (entry_name.size() >= prefix.size() + suffix.size() && entry_name.starts_with(prefix) &&
        entry_name.ends_with(suffix)) {
      out.emplace_back(entry_name);
    }
  }
  const bool failed = errno != 0;
  ::closedir(listing);
  if (failed) return std::unexpected(Code::state_unavailable);
  return out;
}

std::optional<std::string> read_capped(int fd, off_t size, std::size_t cap) {
  // A negative size from fstat is treated as zero.
  const std::size_t known = size > 0 ? static_cast<std::size_t>(size) : 0;
  // One byte past the size tells a file that grew since fstat.
  std::string text(std::min(known, cap) + 1, '\0');
  const auto into = [&text](std::size_t from) {
    return std::span(reinterpret_cast<std::uint8_t*>(text.data()) + from, text.size() - from);
  };
  const long got = posix::read_up_to(fd, into(0), known);
  if (got < 0) return std::nullopt;
  std::size_t total = static_cast<std::size_t>(got);
  // The buffer grows only when the first read filled it and the count is still within cap. It then
  // grows to cap+1 so the rest can be read. When size was already over cap, the buffer is cap+1
  // and a full first read skips this step.
  if (total == text.size() && total <= cap) {
    text.resize(cap + 1);
    const long more = posix::read_up_to(fd, into(total));
    if (more < 0) return std::nullopt;
    total += static_cast<std::size_t>(more);
  }
  // The result may hold cap+1 bytes; callers compare its size with cap.
  text.resize(total);
  return text;
}

namespace {

Result<posix::UniqueFd> lock_file(const StateDir& dir, std::string_view name) {
  const std::string file_name(name);
  posix::UniqueFd fd(
      ::openat(dir.fd(), file_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(Code::state_unavailable);
  return fd;
}

}  // namespace

Result<FileLock> FileLock::take(const StateDir& dir, std::string_view name) {
  auto fd = lock_file(dir, name);
  if (!fd) return std::unexpected(fd.error());
  // A wait interrupted by a signal is retried; any other error fails.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(Code::state_unavailable);
  }
  return FileLock(std::move(*fd));
}

Result<std::optional<FileLock>> FileLock::try_take(const StateDir& dir, std::string_view name) {
  auto fd = lock_file(dir, name);
  if (!fd) return std::unexpected(fd.error());
  // With LOCK_NB, a lock held through another open file gives EWOULDBLOCK at once instead of
  // waiting.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return std::unexpected(Code::state_unavailable);
  }
  return std::optional<FileLock>(FileLock(std::move(*fd)));
}

}  // namespace velmorin::recipes
