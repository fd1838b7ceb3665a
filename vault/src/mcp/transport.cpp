/*
 * Writes outgoing messages as single lines to a file descriptor. send serialises a whole message,
 * send_result splices an already serialised result between a built head and tail, and both hand
 * their parts to write_parts, which writes them with writev under the mutex until every byte is
 * out. close sets a flag under the same mutex, so later sends fail with closed.
 */
#include "mcp/transport.hpp"

#include <array>
#include <cerrno>

#include <sys/uio.h>
#include <unistd.h>

namespace velmorin::mcp {

std::string_view send_error_text(SendError error) noexcept {
  switch (error) {
    case SendError::closed: return "Transport is closed";
    case SendError::write_failed: return "write to standard output failed";
  }
  // Reached only for a value outside the enum, which gets the write-failure text.
  return "write to standard output failed";
}

std::string to_line(const nlohmann::ordered_json& message) {
  return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<void, SendError> Writer::send(const nlohmann::ordered_json& message) {
  std::string line;
  // A serialisation failure, such as running out of memory, is reported as write_failed instead of
  // letting the exception escape.
  try {
    line = to_line(message);
    line.push_back('\n');
  } catch (...) {
    return std::unexpected(SendError::write_failed);
  }
  const std::string_view parts[] = {line};
  return write_parts(parts);
}

std::expected<void, SendError> Writer::send_result(const nlohmann::ordered_json& id,
                                                   std::string_view result) {
  std::string head;
  try {
    // The result is inserted raw after this head, so it must already be valid compact JSON for the
    // line to parse.
    head = R"({"jsonrpc":"2.0","id":)";
    head += to_line(id);
    head += R"(,"result":)";
  } catch (...) {
    return std::unexpected(SendError::write_failed);
  }
  const std::string_view parts[] = {head, result, "}\n"};
  return write_parts(parts);
}

std::expected<void, SendError> Writer::write_parts(std::span<const std::string_view> parts) {
  constexpr std::size_t max_parts = 4;
  // The iovec array is fixed at four entries; more parts are refused rather than split.
  if (parts.size() > max_parts) return std::unexpected(SendError::write_failed);
  std::array<iovec, max_parts> vec{};
  std::size_t count = 0;
  for (std::string_view part : parts) {
    // Empty parts are skipped so the count passed to writev covers only parts with bytes.
    if (part.empty()) continue;
    vec[count].iov_base = const_cast<char*>(part.data());  // writev only reads
    vec[count].iov_len = part.size();
    ++count;
  }
  // Only the write itself is serialised; the iovecs are built before the lock, and the closed
  // check happens under it so close() cannot race a send.
  std::lock_guard lock(mutex_);
  if (closed_) return std::unexpected(SendError::closed);
  iovec* next = vec.data();
  while (count > 0) {
    ssize_t wrote = ::writev(fd_, next, static_cast<int>(count));
    if (wrote < 0) {
      // An interrupted writev is retried with the same iovecs; any other error abandons the
      // message.
      if (errno == EINTR) continue;
      return std::unexpected(SendError::write_failed);
    }
    auto done = static_cast<std::size_t>(wrote);
    // Skips fully written parts and trims the first partial one; for parts of 10, 5 and 2 bytes
    // and a write of 12, the first is dropped and the second resumes at offset 2 with 3 bytes
    // left.
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return {};
}

void Writer::close() {
  // Taking the lock makes close wait for a write already under way.
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace velmorin::mcp
