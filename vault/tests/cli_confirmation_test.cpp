// The owner's confirmation answer (delete and prune): strict UTF-8 and the full
// Unicode White_Space set trimmed from both ends, nothing else touched.
#include "cli/confirmation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorin::cli {
namespace {

TEST(CliDeleteCommand, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"agent_a\n", "agent_a"},
      {"agent_a\r\n", "agent_a"},
      {"  agent_a  \n", "agent_a"},
      {"\t\v\f agent_a\r", "agent_a"},
      {"", ""},
      {"\n", ""},
      {" \t\r\n", ""},
      // Inner white space stays: the answer is compared byte for byte.
      {"agent a\n", "agent a"},
      // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F,
      // U+205F and U+3000 count as white space too.
      {"\xc2\x85\xc2\xa0"
       "agent_a"
       "\xe1\x9a\x80\xe2\x80\x80\n",
       "agent_a"},
      {"\xe2\x80\x8a\xe2\x80\xa8"
       "agent_a"
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80",
       "agent_a"},
      // U+200B (zero width space) and U+FEFF are not White_Space.
      {"\xe2\x80\x8b"
       "agent_a",
       "\xe2\x80\x8b"
       "agent_a"},
      {"agent_a\xef\xbb\xbf", "agent_a\xef\xbb\xbf"},
      // Non-ASCII text inside is kept whole.
      {" \xc3\xa9t\xc3\xa9 ", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& [line, expected] : cases) {
    const auto answer = confirmation_answer(line);
    ASSERT_TRUE(answer.has_value()) << line;
    EXPECT_EQ(*answer, expected) << line;
  }
}

TEST(CliDeleteCommand, RejectsInvalidUtf8) {
  const std::vector<std::string> cases = {
      "\xff",
      "agent_a\x80\n",
      "\xc0\xaf",            // overlong '/'
      "\xe0\x80\xaf",        // overlong
      "\xed\xa0\x80",        // surrogate U+D800
      "\xf4\x90\x80\x80",    // above U+10FFFF
      "\xc3",                // cut short
      "agent_a \xe2\x80\n",  // cut short before the newline
  };
  for (const auto& line : cases) EXPECT_FALSE(confirmation_answer(line).has_value()) << line;
}

}  // namespace
}  // namespace velmorin::cli
