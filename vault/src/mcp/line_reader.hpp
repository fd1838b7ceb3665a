#pragma once
// Framing of the stdio transport: the bounded client input split into message
// lines. Reading belongs to the serving loop alone.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "mcp/bounded_input.hpp"

namespace velmorin::mcp {

// Splits the bounded input into message lines.
class LineReader {
 public:
  explicit LineReader(BoundedInput input) noexcept : input_(input) {}

  // The next non-blank line with its line feed, one carriage return before
  // it, and a leading UTF-8 byte-order mark removed. An unterminated last
  // line before the end of input still counts. nullopt: no more lines will
  // come (end of input, a read error, or a line over the limit); the reason
  // is dropped on purpose, since every one of them simply ends the connection.
  [[nodiscard]] std::optional<std::string> next_line();

 private:
  // Raw line up to and including the next line feed; nullopt at the end.
  [[nodiscard]] std::optional<std::string> gather();

  BoundedInput input_;
  std::array<std::uint8_t, read_chunk_bytes> buffer_{};
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool finished_ = false;
};

}  // namespace velmorin::mcp
