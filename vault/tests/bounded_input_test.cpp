#include "mcp/bounded_input.hpp"

#include <string>
#include <thread>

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

TEST(LineReader, LinesSpanningReadsAreJoined) {
  Pipe pipe;
  pipe.write(std::string(8192, 'z'));  // read 1: the start of line 1
  pipe.write(std::string(8000, 'z') + "\n" + "{}\n" + std::string(189, 'q'));
  pipe.close_write();
  LineReader reader{BoundedInput(pipe.read_fd())};
  auto line = reader.next_line();
  ASSERT_TRUE(line);  // 16192 + LF: within the limit
  EXPECT_EQ(line->size(), 16192u);
  EXPECT_EQ(reader.next_line(), std::optional<std::string>("{}"));
  EXPECT_EQ(reader.next_line(), std::optional<std::string>(std::string(189, 'q')));
  EXPECT_EQ(reader.next_line(), std::nullopt);
}

TEST(LineReader, FramingAcceptsCrLfBlankLinesBomAndUnterminatedLastLine) {
  Pipe pipe;
  pipe.write("\xEF\xBB\xBF{\"a\":1}\r\n\n\r\n   \n{\"b\":2}\n{\"c\":3}");
  pipe.close_write();
  LineReader reader{BoundedInput(pipe.read_fd())};
  EXPECT_EQ(reader.next_line(), std::optional<std::string>("{\"a\":1}"));
  // A line of spaces is not blank in the framing sense; decoding rejects it.
  EXPECT_EQ(reader.next_line(), std::optional<std::string>("   "));
  EXPECT_EQ(reader.next_line(), std::optional<std::string>("{\"b\":2}"));
  EXPECT_EQ(reader.next_line(), std::optional<std::string>("{\"c\":3}"));
  EXPECT_EQ(reader.next_line(), std::nullopt);
}

TEST(LineReader, LongestLineSpanningReadsIsAccepted) {
  Pipe pipe;
  std::string content(16383, 'k');
  std::thread writer([&] {
    pipe.write(content + "\n");
    pipe.write(content + "\r\n");  // one byte too many
    pipe.close_write();
  });
  LineReader reader{BoundedInput(pipe.read_fd())};
  auto line = reader.next_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, content);
  EXPECT_EQ(reader.next_line(), std::nullopt);
  writer.join();
}

TEST(LineReader, UnterminatedLastLineAtTheLimitIsStillALine) {
  Pipe pipe;
  std::thread writer([&] {
    pipe.write(std::string(16384, 'm'));
    pipe.close_write();
  });
  LineReader reader{BoundedInput(pipe.read_fd())};
  auto line = reader.next_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 16384u);
  EXPECT_EQ(reader.next_line(), std::nullopt);
  writer.join();
}

}  // namespace
}  // namespace velmorin::mcp
