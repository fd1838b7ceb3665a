#include "journal/record_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "journal/invalid_state.hpp"
#include "velmorin/random_bytes/posix_file.hpp"

namespace velmorin::journal {

namespace {

using posix::UniqueFd;

}  // namespace

Result<Record> read_at(int dir_fd, const char* name, RecordBuffer& buffer, KnownType known) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // ELOOP: a symbolic link; ENXIO: a socket. Neither is a regular file.
    if (errno == ELOOP || errno == ENXIO) return invalid();
    return std::unexpected(Code::state_unavailable);
  }
  // A read that stops short of what was asked ends a regular file; knowing
  // the size (from fstat, or as "less than the buffer") lets one read() call
  // suffice for an unchanged file.
  std::size_t known_size = 0;
  if (known == KnownType::unknown) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Code::state_unavailable);
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(max_record_size)) return invalid();
    known_size = static_cast<std::size_t>(st.st_size);
  }
  long got = posix::read_up_to(fd.get(), buffer, known_size);
  if (got < 0) return errno == EISDIR ? invalid() : std::unexpected(Code::state_unavailable);
  fd.reset();
  if (static_cast<std::size_t>(got) > max_record_size) return invalid();
  return parse(std::string_view(reinterpret_cast<const char*>(buffer.data()),
                                static_cast<std::size_t>(got)));
}

Result<std::optional<std::string>> read_small_file_at(int dir_fd, const char* name,
                                                      std::size_t max_size) {
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP || errno == ENXIO) return invalid();
    return std::unexpected(Code::state_unavailable);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Code::state_unavailable);
  if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(max_size)) return invalid();
  // One byte more than the size tells a file that grew since fstat.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  long got = posix::read_up_to(fd.get(),
                               std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()),
                               static_cast<std::size_t>(st.st_size));
  if (got < 0) return std::unexpected(Code::state_unavailable);
  if (static_cast<std::size_t>(got) > static_cast<std::size_t>(st.st_size)) return invalid();
  text.resize(static_cast<std::size_t>(got));
  return text;
}

Result<RetiredLabels> read_retired_at(int dir_fd, const char* name) {
  auto text = read_small_file_at(dir_fd, name, max_retired_size);
  if (!text) return std::unexpected(text.error());
  if (!*text) return RetiredLabels{};
  return parse_retired(**text);
}

}  // namespace velmorin::journal
