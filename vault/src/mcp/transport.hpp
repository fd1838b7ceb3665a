#pragma once
// The writing half of the stdio transport: server lines out. One message is
// one line of compact JSON ending in a line feed. Writing may come from any
// request thread, and one lock makes each message a single uninterrupted line.
// The reading half (framing) is in line_reader.hpp.

#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmorin::mcp {

enum class SendError {
  closed,  // "Transport is closed"
  write_failed,
};

[[nodiscard]] std::string_view send_error_text(SendError error) noexcept;

// Compact serialisation of one outgoing message, as written on the wire
// (without the line feed). Invalid UTF-8 in a string is replaced, never thrown.
[[nodiscard]] std::string to_line(const nlohmann::ordered_json& message);

class Writer {
 public:
  // Writes to `fd`, which the caller keeps open for the object's lifetime.
  explicit Writer(int fd = 1) noexcept : fd_(fd) {}

  // Writes the message and a line feed with write(2), under the writer lock.
  // Fails with SendError::closed once close() has run.
  [[nodiscard]] std::expected<void, SendError> send(const nlohmann::ordered_json& message);

  // Writes the response of request `id` whose result is `result`, already
  // compact JSON, and a line feed: the same bytes as send() of that
  // response, with the result passed on without a copy.
  [[nodiscard]] std::expected<void, SendError> send_result(const nlohmann::ordered_json& id,
                                                           std::string_view result);

  // Later sends fail; waits for a send in progress to finish.
  void close();

 private:
  // Writes every part in order under the lock, however the kernel splits it.
  [[nodiscard]] std::expected<void, SendError> write_parts(std::span<const std::string_view> parts);

  int fd_;
  std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace velmorin::mcp
