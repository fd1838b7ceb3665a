#include "recipes/program.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::recipes {

namespace {

struct FreeDeleter {
  void operator()(char* p) const noexcept { std::free(p); }
};

ProgramFault missing_or_unreadable(int error) noexcept {
  return (error == ENOENT || error == ENOTDIR || error == ELOOP) ? ProgramFault::not_found
                                                                 : ProgramFault::unreadable;
}

// Root's files and the user's own are the only ones the user trusts: anyone
// else who owns a directory on the way, or may write to one, could put
// another program in the checked one's place.
std::expected<void, ProgramFault> check_owner_and_mode(const struct stat& st) noexcept {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected(ProgramFault::unsafe_owner);
  }
  // A sticky, root-owned directory such as /tmp is refused as well: anyone
  // may still add a file there.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::unexpected(ProgramFault::writable);
  return {};
}

// What the whole file through `fd` gives from its start: its hash and whether
// it starts with "#!". Hashed a chunk at a time as it is read, so a program of
// a hundred megabytes is never held whole. The file is not assumed to keep
// the size fstat gave.
struct Contents {
  crypto::Bytes32 sha256{};
  bool script = false;
};

std::expected<Contents, ProgramFault> hash_through(int fd) {
  crypto::Sha256 hash;
  std::uint8_t chunk[65536];
  std::uint8_t head[2] = {0, 0};
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProgramFault::unreadable);
    }
    if (n == 0) break;
    for (off_t i = offset; i < 2 && i < offset + n; ++i) head[i] = chunk[i - offset];
    hash.update(std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n)));
    offset += n;
  }
  return Contents{hash.finish(), offset >= 2 && head[0] == '#' && head[1] == '!'};
}

}  // namespace

std::expected<Program, ProgramFault> open_program(std::string_view path, std::string* where) {
  auto fail = [where](ProgramFault fault, std::string component) {
    if (where != nullptr) *where = std::move(component);
    return std::unexpected(fault);
  };
  const std::string text(path);
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) {
    return fail(ProgramFault::not_absolute, text);
  }
  // Resolving first and then walking the result with O_NOFOLLOW means a link
  // swapped in after the resolution makes the walk fail instead of leading
  // elsewhere; each directory is checked through the descriptor the next
  // step opens from, so what was checked is what was walked.
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(text.c_str(), nullptr));
  if (!resolved) return fail(missing_or_unreadable(errno), text);
  const std::string full(resolved.get());

  posix::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return fail(ProgramFault::unreadable, "/");
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return fail(ProgramFault::unreadable, "/");
  if (auto ok = check_owner_and_mode(st); !ok) return fail(ok.error(), "/");

  // realpath gives "/a/b/c" with no empty, "." or ".." components.
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = full.find('/', start);
    if (slash == std::string::npos) break;
    const std::string name = full.substr(start, slash - start);
    const std::string so_far = full.substr(0, slash);
    posix::UniqueFd next(
        ::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(missing_or_unreadable(errno), so_far);
    if (::fstat(next.get(), &st) != 0) return fail(ProgramFault::unreadable, so_far);
    if (auto ok = check_owner_and_mode(st); !ok) return fail(ok.error(), so_far);
    dir = std::move(next);
    start = slash + 1;
  }
  const std::string leaf = full.substr(start);

  // Looked at before it is opened: opening a FIFO for reading would block.
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(missing_or_unreadable(errno), full);
  }
  if (!S_ISREG(st.st_mode)) return fail(ProgramFault::not_regular, full);
  posix::UniqueFd fd(
      ::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail(missing_or_unreadable(errno), full);
  if (::fstat(fd.get(), &st) != 0) return fail(ProgramFault::unreadable, full);
  if (!S_ISREG(st.st_mode)) return fail(ProgramFault::not_regular, full);
  if (auto ok = check_owner_and_mode(st); !ok) return fail(ok.error(), full);
  // The kernel's own answer for the file held, with the effective ids, as
  // execve will ask it (root needs an execute bit too).
  if (::faccessat(fd.get(), "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) {
    return fail(errno == EACCES ? ProgramFault::not_executable : ProgramFault::unreadable, full);
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(ProgramFault::unreadable, full);
  }

  auto contents = hash_through(fd.get());
  if (!contents) return fail(contents.error(), full);
  Program program;
  program.sha256 = contents->sha256;
  program.script = contents->script;
  program.resolved_path = full;
  program.fd = std::move(fd);
  return program;
}

std::string_view describe(ProgramFault fault) noexcept {
  switch (fault) {
    case ProgramFault::not_absolute:
      return "the program is not an absolute path";
    case ProgramFault::not_found:
      return "the program or a directory on its path does not exist";
    case ProgramFault::not_regular:
      return "the program is not a regular file";
    case ProgramFault::not_executable:
      return "the program is not executable";
    case ProgramFault::unsafe_owner:
      return "the program or a directory on its path is owned by neither root nor you";
    case ProgramFault::writable:
      return "the program or a directory on its path is writable by group or others";
    case ProgramFault::unreadable:
      return "the program could not be opened or read";
  }
  return "the program could not be checked";
}

}  // namespace velmorin::recipes
