// The bounded line reader fed in chunks of fuzzed sizes. The input is a small
// header (a repeat count, so a line can outgrow the 16384-byte limit from a
// short input, and four chunk-size bytes) and the stream. A packet socket
// delivers each chunk as exactly one read, so the lines handed on can be
// compared with a plain model: every line when no line crosses the limit,
// otherwise exactly the lines completed before the read that crossed it.

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>
#include <thread>
#include <vector>

#include "mcp/bounded_input.hpp"
#include "fuzz_check.hpp"
#include "mcp/line_reader.hpp"

namespace mcp = velmorin::mcp;

namespace {

constexpr std::size_t header_bytes = 5;

// The reader's line clean-up: line feed, one carriage return, blank lines
// skipped, then a leading byte-order mark.
void model_line(std::string line, std::vector<std::string>& out) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) return;
  if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
  out.push_back(std::move(line));
}

// Lines of stream[0, end); `complete_only` drops an unterminated tail.
std::vector<std::string> model(const std::string& stream, std::size_t end, bool complete_only) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < end) {
    const std::size_t lf = stream.find('\n', start);
    if (lf == std::string::npos || lf >= end) {
      if (!complete_only) model_line(stream.substr(start, end - start), out);
      break;
    }
    model_line(stream.substr(start, lf + 1 - start), out);
    start = lf + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < header_bytes) return 0;
  const std::size_t repeat = 1 + data[0] % 8;
  std::array<std::size_t, 4> sizes{};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sizes[i] = 1 + (std::size_t{data[1 + i]} * 37) % mcp::read_chunk_bytes;
  }
  std::string stream;
  for (std::size_t r = 0; r < repeat; ++r)
    stream.append(velmorin::fuzz::text(data + header_bytes, size - header_bytes));

  std::vector<std::size_t> chunk_starts;
  for (std::size_t at = 0, i = 0; at < stream.size(); at += sizes[i++ % sizes.size()])
    chunk_starts.push_back(at);

  // Where the model says the limit is crossed, counted on raw bytes.
  std::size_t crossing = stream.size();
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (++length > mcp::max_line_bytes) {
      crossing = i;
      break;
    }
    if (stream[i] == '\n') length = 0;
  }
  std::uint64_t counted = 0;
  const bool fits = mcp::count_line_bytes(
      {reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()}, counted);
  FUZZ_CHECK(fits == (crossing == stream.size()));

  std::vector<std::string> expected;
  if (crossing == stream.size()) {
    expected = model(stream, stream.size(), false);
  } else {
    std::size_t read_start = 0;
    for (std::size_t start : chunk_starts) {
      if (start <= crossing) read_start = start;
    }
    expected = model(stream, read_start, true);
  }

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0);
  std::thread writer([&] {
    for (std::size_t i = 0; i < chunk_starts.size(); ++i) {
      const std::size_t start = chunk_starts[i];
      const std::size_t end = i + 1 < chunk_starts.size() ? chunk_starts[i + 1] : stream.size();
      if (::send(fds[1], stream.data() + start, end - start, MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(fds[1], SHUT_WR);
  });

  std::vector<std::string> got;
  {
    mcp::LineReader reader{mcp::BoundedInput(fds[0])};
    while (auto line = reader.next_line()) got.push_back(std::move(*line));
  }
  // Closing the reading end wakes a writer still blocked on a full queue.
  ::close(fds[0]);
  writer.join();
  ::close(fds[1]);
  FUZZ_CHECK(got == expected);
  return 0;
}
