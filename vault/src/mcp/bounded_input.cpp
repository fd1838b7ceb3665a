/*
 * Applies the per-line byte limit to raw reads. count_line_bytes carries a running line length
 * across calls, and BoundedInput::read checks each chunk with it, staying failed once any line
 * exceeds the limit.
 */
#include "mcp/bounded_input.hpp"

#include <cerrno>

#include <unistd.h>

namespace velmorin::mcp {

bool count_line_bytes(std::span<const std::uint8_t> bytes, std::uint64_t& line_length) noexcept {
  for (std::uint8_t byte : bytes) {
    // The line feed counts before the reset: 16383 bytes plus the feed reach exactly 16384 and
    // pass.
    if (++line_length > max_line_bytes) return false;
    if (byte == '\n') line_length = 0;
  }
  return true;
}

std::expected<std::size_t, ReadError> BoundedInput::read(std::span<std::uint8_t> dest) {
  if (poisoned_) return std::unexpected(ReadError::exceeds_limit);
  std::size_t want = dest.size() < read_chunk_bytes ? dest.size() : read_chunk_bytes;
  if (want == 0) return 0;
  ssize_t got = 0;
  do {
    got = ::read(fd_, dest.data(), want);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(ReadError::io);
  auto count = static_cast<std::size_t>(got);
  if (!count_line_bytes(dest.first(count), line_length_)) {
    poisoned_ = true;
    return std::unexpected(ReadError::exceeds_limit);
  }
  return count;
}

}  // namespace velmorin::mcp
