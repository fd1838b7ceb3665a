/*
 * Tests Writer, which sends each JSON message as one newline-terminated line. Concurrent sends
 * must stay whole, a send after close fails as closed, and writing to a pipe with no reader
 * returns write_failed instead of raising a signal. to_line must be compact and replace invalid
 * UTF-8. drain reads until read returns 0 or an error, so its callers close every write end first.
 */
#include "mcp/transport.hpp"

#include <csignal>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmorin::mcp {
namespace {

using Json = nlohmann::ordered_json;

std::string drain(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Writer, ConcurrentSendsStayWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string collected;
  // The reader runs alongside the senders because about 1.4 MB (160 × 9000 bytes) is far more than
  // a pipe holds. Without it, writes would block forever.
  std::thread reader([&] { collected = drain(fds[0]); });
  {
    Writer writer(fds[1]);
    // Messages larger than the pipe's atomic write size, so interleaving
    // would show if the lock did not hold a message together.
    std::vector<std::jthread> senders;
    for (int t = 0; t < 8; ++t) {
      // The jthreads are declared after the writer, so they are joined when the scope ends, before
      // the writer is destroyed.
      senders.emplace_back([&writer, t] {
        for (int i = 0; i < 20; ++i) {
          // Thread t sends ids t*100 to t*100+19, so id/100 recovers the sender and the pad letter
          // it must carry.
          Json message = {{"id", t * 100 + i},
                          {"pad", std::string(9000, static_cast<char>('a' + t))}};
          EXPECT_TRUE(writer.send(message).has_value());
        }
      });
    }
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  std::set<int> ids;
  std::size_t start = 0;
  while (start < collected.size()) {
    std::size_t end = collected.find('\n', start);
    // Every message, including the last, must end in a newline.
    ASSERT_NE(end, std::string::npos);
    Json line = Json::parse(collected.substr(start, end - start));
    int id = line["id"].get<int>();
    EXPECT_EQ(line["pad"].get<std::string>(), std::string(9000, static_cast<char>('a' + id / 100)));
    ids.insert(id);
    start = end + 1;
  }
  // 8 threads × 20 messages gives 160 distinct ids, so no message was lost or merged.
  EXPECT_EQ(ids.size(), 160u);
}

TEST(Writer, SendAfterCloseFailsAsClosed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Writer writer(fds[1]);
  EXPECT_TRUE(writer.send(Json::object()).has_value());
  writer.close();
  auto sent = writer.send(Json::object());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(send_error_text(sent.error()), "Transport is closed");
  ::close(fds[1]);
  // Only the message sent before close reached the pipe.
  EXPECT_EQ(drain(fds[0]), "{}\n");
  ::close(fds[0]);
}

TEST(Writer, WriteToClosedReaderIsAFailureNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // MSG_NOSIGNAL does not exist for pipes; the process ignores SIGPIPE, so
  // the test does too.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  Writer writer(fds[1]);
  auto sent = writer.send(Json::object());
  ::signal(SIGPIPE, previous);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), SendError::write_failed);
  ::close(fds[1]);
}

TEST(Writer, OutputIsCompactAndInvalidUtf8IsReplaced) {
  Json message = {{"a", Json::array({1, 2})}, {"b", std::string("x\xff")}};
  // The stray 0xFF byte becomes U+FFFD, encoded as EF BF BD, and no spaces appear after
  // separators.
  EXPECT_EQ(to_line(message), "{\"a\":[1,2],\"b\":\"x\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace velmorin::mcp
