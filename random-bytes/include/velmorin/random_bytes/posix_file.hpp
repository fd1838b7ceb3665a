#pragma once
// Small POSIX file helpers shared by the journal, the private-file store, the
// configuration loader and the executable's own output: a descriptor owned by
// RAII, complete writes and interruption-proof flushes.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmorin::posix {

// Owns one file descriptor and closes it when destroyed.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  [[nodiscard]] int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closing is never retried: on Linux the descriptor is gone even when
  // close() reports EINTR, and a retry could close someone else's file.
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes every byte, continuing after short writes and EINTR. Neither
// allocates nor locks, so the panic hook may use it too.
[[nodiscard]] inline bool write_all(int fd, std::span<const std::uint8_t> bytes) noexcept {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

[[nodiscard]] inline bool write_all(int fd, std::string_view text) noexcept {
  return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Reads a regular file until `out` is full or the end of the file; the count
// read, or -1. `known_size` is the size fstat reported: a short read that
// reaches it is taken as the end of the file, which saves the extra read that
// would only return 0 (a short read of a regular file means the end of the
// file or a signal, and a signal cannot have stopped it exactly there and
// change the result).
[[nodiscard]] inline long read_up_to(int fd, std::span<std::uint8_t> out,
                                     std::size_t known_size = SIZE_MAX) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t wanted = out.size() - done;
    ssize_t n = ::read(fd, out.data() + done, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    if (static_cast<std::size_t>(n) < wanted && done >= known_size) break;
  }
  return static_cast<long>(done);
}

// fsync, repeated only while a signal interrupts it.
[[nodiscard]] inline bool sync(int fd) noexcept {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Opens a directory for use through the *at calls: a symbolic link as the
// last component and anything but a directory fail (ELOOP, ENOTDIR), so what
// is opened is a real directory whose descriptor the caller then checks.
[[nodiscard]] inline UniqueFd open_directory(const char* path) noexcept {
  return UniqueFd(::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace velmorin::posix
