#include "velmorin/test_support/process.hpp"

#include <gtest/gtest.h>

namespace velmorin::test {
namespace {

TEST(ProcessRunner, FeedsInputAndCapturesBothStreams) {
  // More input than a pipe holds, so feeding and draining must interleave.
  std::string input;
  for (int i = 0; input.size() < 300000; ++i) input += std::to_string(i) + "\n";
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "cat; printf '%s|%s' \"$ONE\" \"$(pwd)\" >&2; exit 3"};
  options.env = std::vector<std::string>{"ONE=1"};
  options.input = input;
  options.cwd = "/tmp";
  ProcessResult r = run_process(options);
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, "1|/tmp");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.input_written, input.size());
}

TEST(ProcessRunner, ReportsSignalsAndUnreadInput) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", "exec 0<&-; kill -TERM $$"};
  options.input = std::string(1 << 20, 'x');
  ProcessResult r = run_process(options);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_LT(r.input_written, options.input.size());
}

TEST(ProcessRunner, ChildStartsWithDefaultSigpipe) {
  // The runner ignores SIGPIPE for itself; the child must not inherit that.
  ProcessOptions options;
  options.argv = {"/usr/bin/awk", "/^SigIgn:/ { print $2 }", "/proc/self/status"};
  ProcessResult r = run_process(options);
  ASSERT_EQ(r.status, 0) << r.err;
  // The mask of ignored signals, in hex; signal k is bit k - 1.
  const unsigned long long ignored = std::stoull(r.out, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.out;
}

}  // namespace
}  // namespace velmorin::test
