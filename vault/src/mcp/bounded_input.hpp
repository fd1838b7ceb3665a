#pragma once
// BoundedInput: standard input (or any descriptor) read with blocking read(2),
// failing as soon as one line grows past the MCP line limit. The count runs on
// raw bytes before any decoding, so malformed input is bounded exactly like
// well-formed input, and a client can never make the server buffer an endless
// line.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace velmorin::mcp {

// Most bytes one client line may take, its terminating line feed included.
inline constexpr std::size_t max_line_bytes = 16384;
// Bytes asked for by one read.
inline constexpr std::size_t read_chunk_bytes = 8192;

enum class ReadError {
  io,             // read(2) failed
  exceeds_limit,  // "MCP input exceeds limit"
};

class BoundedInput {
 public:
  // Reads from `fd`, which the caller keeps open for the object's lifetime.
  explicit BoundedInput(int fd = 0) noexcept : fd_(fd) {}

  // One read(2) of at most min(dest.size(), read_chunk_bytes) bytes; success
  // is the count of bytes handed on, 0 at the end of input. When a
  // byte of this read takes the current line past max_line_bytes, the whole
  // read fails and none of its bytes are handed on, not even complete lines
  // before the long one; the input is then never read again.
  [[nodiscard]] std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> dest);

  // Bytes of the current (unterminated) line seen so far.
  [[nodiscard]] std::uint64_t line_length() const noexcept { return line_length_; }

 private:
  int fd_;
  std::uint64_t line_length_ = 0;
  bool poisoned_ = false;
};

// The counting step alone: walks `bytes`, carrying `line_length` across calls.
// False when some byte takes a line past max_line_bytes.
[[nodiscard]] bool count_line_bytes(std::span<const std::uint8_t> bytes,
                                    std::uint64_t& line_length) noexcept;

}  // namespace velmorin::mcp
