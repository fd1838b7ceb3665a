#include "mcp/bounded_input.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "mcp/line_reader.hpp"

namespace velmorin::mcp {
namespace {

// A pipe whose write end the test controls, so "no end of input yet" can be
// shown: a read that must fail does so while the writer is still open.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    close_write();
    ::close(fds_[0]);
  }
  int read_fd() const { return fds_[0]; }
  void write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fds_[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(CountLineBytes, LimitCountsTheLineFeedAndCarriesAcrossCalls) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"16383 bytes plus line feed", {std::string(16383, 'a') + "\n"}, true},
      {"16384 bytes plus line feed", {std::string(16384, 'a') + "\n"}, false},
      {"carriage return counts", {std::string(16383, 'a') + "\r\n"}, false},
      {"16384 bytes, no line feed", {std::string(16384, 'a')}, true},
      {"split line counted whole", {std::string(10000, 'a'), std::string(6385, 'a')}, false},
      {"line feed resets", {std::string(16383, 'a') + "\n" + std::string(16383, 'b') + "\n"}, true},
  };
  for (const Case& c : cases) {
    std::uint64_t length = 0;
    bool ok = true;
    for (const auto& chunk : c.chunks) ok = ok && count_line_bytes(bytes_of(chunk), length);
    EXPECT_EQ(ok, c.ok) << c.name;
  }
}

TEST(BoundedInput, FailsAtTheLimitWithoutWaitingForLineFeedOrEnd) {
  Pipe pipe;
  pipe.write(std::string(20000, 'x'));  // write end stays open
  BoundedInput input(pipe.read_fd());
  std::array<std::uint8_t, read_chunk_bytes> buffer{};
  auto first = input.read(buffer);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 8192u);
  auto second = input.read(buffer);
  ASSERT_TRUE(second.has_value());
  auto third = input.read(buffer);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error(), ReadError::exceeds_limit);
  // Once over the limit the input is never read again.
  EXPECT_FALSE(input.read(buffer).has_value());
}

TEST(LineReader, OversizedLineEndsInputEvenWithoutLineFeedOrEnd) {
  Pipe pipe;
  // The valid line is handed on by a read that stays within the limit; the
  // line after it ends the input while the write end is still open.
  pipe.write("{\"a\":1}\n" + std::string(20000, 'y'));
  LineReader reader{BoundedInput(pipe.read_fd())};
  auto first = reader.next_line();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "{\"a\":1}");
  EXPECT_FALSE(reader.next_line());
}

// Framing, case by case: the input is written (from a thread of its own, so
// an input larger than the pipe's buffer does not block the test) and
// closed; `lines` is every line the reader hands on, in order, before it
// reports the end.
TEST(LineReader, Framing) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> lines;
  };
  const std::string longest(16383, 'k');
  const std::vector<Case> cases = {
      {"carriage returns, blank lines, a byte-order mark and an unterminated last line",
       {"\xEF\xBB\xBF{\"a\":1}\r\n\n\r\n   \n{\"b\":2}\n{\"c\":3}"},
       // A line of spaces is not blank in the framing sense; decoding rejects it.
       {"{\"a\":1}", "   ", "{\"b\":2}", "{\"c\":3}"}},
      {"lines spanning reads are joined",
       {std::string(8192, 'z'), std::string(8000, 'z') + "\n" + "{}\n" + std::string(189, 'q')},
       {std::string(16192, 'z'), "{}", std::string(189, 'q')}},
      {"the longest line, then one byte too many", {longest + "\n", longest + "\r\n"}, {longest}},
      {"an unterminated last line at the limit",
       {std::string(16384, 'm')},
       {std::string(16384, 'm')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe;
    std::thread writer([&] {
      for (const std::string& bytes : c.writes) pipe.write(bytes);
      pipe.close_write();
    });
    LineReader reader{BoundedInput(pipe.read_fd())};
    std::vector<std::string> lines;
    while (std::optional<std::string> line = reader.next_line()) lines.push_back(std::move(*line));
    writer.join();
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace velmorin::mcp
