// The one UTF-8 reader: sequence lengths, the maximal ill-formed subpart that
// becomes one U+FFFD, and code points.

#include "velmorin/sealed_core/utf8.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace velmorin {
namespace {

TEST(Utf8, SequencesAndIllFormedSubparts) {
  struct Case {
    std::string_view text;
    std::size_t length;      // 0: ill-formed
    std::size_t ill_formed;  // the subpart replaced, when ill-formed
    char32_t code_point;     // when well-formed
  };
  const Case cases[] = {
      {"A", 1, 1, U'A'},
      {"\xC3\xA9", 2, 1, U'\u00E9'},
      {"\xE2\x82\xAC", 3, 1, U'\u20AC'},
      {"\xF0\x9F\x94\x91", 4, 1, U'\U0001F511'},
      {"\xF4\x8F\xBF\xBF", 4, 1, U'\U0010FFFF'},
      {"", 0, 1, 0},
      {"\x80", 0, 1, 0},              // lone continuation byte
      {"\xC0\xAF", 0, 1, 0},          // overlong lead
      {"\xE0\x80\x80", 0, 1, 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0, 1, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 1, 0},  // above U+10FFFF
      {"\xE2\x82", 0, 2, 0},          // cut short: both bytes are one subpart
      {"\xF0\x9F\x94", 0, 3, 0},
      {"\xE2\x82"
       "A",
       0, 2, 0},  // interrupted by ASCII
  };
  for (const Case& c : cases) {
    std::size_t ill_formed = 0;
    EXPECT_EQ(utf8_sequence(c.text, &ill_formed), c.length) << ::testing::PrintToString(c.text);
    if (c.length == 0) {
      EXPECT_EQ(ill_formed, c.ill_formed) << ::testing::PrintToString(c.text);
    } else {
      EXPECT_EQ(utf8_code_point(c.text.substr(0, c.length)), c.code_point)
          << ::testing::PrintToString(c.text);
    }
    EXPECT_EQ(is_utf8(c.text), c.length == c.text.size()) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace velmorin
