/*
 * Builds the prefixed message, a line feed and the trailing text into one string, then writes it
 * to standard error in a single call.
 */
#include "report.hpp"

#include <unistd.h>

#include <string>

#include "velmorin/random_bytes/posix_file.hpp"

namespace velmorin {

void report(std::string_view message, std::string_view after) {
  std::string line;
  line.reserve(report_prefix.size() + message.size() + 1 + after.size());
  line.append(report_prefix).append(message).push_back('\n');
  line.append(after);
  (void)posix::write_all(STDERR_FILENO, line);
}

}  // namespace velmorin
