/*
 * Tests the strict JSON layer. parse refuses repeated names within one object at any depth,
 * trailing data, a byte order mark, raw NUL bytes and ill-formed UTF-8. parse_explained reports
 * each failure as a Fault with kind, line, column, fixed wording and the repeated name. The as_*
 * helpers read only exact types, and Object tracks which members were asked for.
 */
#include "velmorin/sealed_core/strict_json.hpp"

#include <gtest/gtest.h>

namespace velmorin::strict_json {
namespace {

using namespace std::string_literals;

// Names must be unique only within one object: the same name in sibling objects or separate array
// elements parses, but twice in one object fails even with equal values.
TEST(StrictJsonParse, AcceptsAndRejects) {
  struct Case {
    // A std::string, so the cases built with the s suffix keep their embedded NUL bytes instead of
    // stopping at the first.
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {" {\"a\":1} \n\t", true},
      {R"({"a":1,"a":2})", false},
      {R"({"o":{"a":1,"a":1}})", false},
      {R"({"o":{"a":1},"p":{"a":1}})", true},
      {R"([{"a":1},{"a":1}])", true},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {"", false},
      {"{\"a\":\"\xff\"}", false},
      {R"({"a":1,})", false},
      {"\xEF\xBB\xBF{}", false},
      // A raw NUL is not JSON anywhere: not after the value, not before it,
      // not inside a string (where it must be escaped).
      {"{\"a\":1}\0garbage"s, false},
      {"{\"a\":1}\0"s, false},
      {"{\"a\":1} \0 "s, false},
      {"\0{\"a\":1}"s, false},
      {"{\"a\":\"x\0y\"}"s, false},
      {"{\"a\0\":1}"s, false},
      {R"({"a":"x\u0000y"})", true},
  };
  // Only success or failure is compared here; the text is streamed so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(parse(R"(["x\u0000y"])")->at(0).get<std::string>(), "x\0y"s);
}

// The repeated name is told by name: the first one repeated, at any depth,
// with names in sibling objects and array elements kept apart.
TEST(StrictJsonExplained, RepeatedNameIsNamed) {
  struct Case {
    std::string text;
    std::string repeated;  // empty: parses
  } cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":2})", "a"},
      {R"({"o":{"x":1,"y":{"z":1,"z":2}},"o":3})", "z"},
      {R"({"b":1,"a":2,"b":3,"a":4})", "b"},
      {R"({"o":{"a":1},"p":{"a":1}})", ""},
      {R"([{"k":1},{"k":1,"k":1}])", "k"},
  };
  for (const auto& c : cases) {
    const auto value = parse_explained(c.text);
    if (c.repeated.empty()) {
      EXPECT_TRUE(value.has_value()) << c.text;
      continue;
    }
    ASSERT_FALSE(value.has_value()) << c.text;
    // name holds the first name seen a second time: in the case b,a,b,a that is b, repeated at the
    // third member before a repeats at the fourth.
    EXPECT_EQ(value.error().kind, Fault::Kind::repeated_name) << c.text;
    EXPECT_EQ(value.error().name, c.repeated) << c.text;
  }
}

// A syntax error is told by line and column (bytes, from 1) and by the
// parser's fixed phrases: what it was reading, what it met, what it
// expected. What it had read and which control character it met are text
// of the input, and never part of the words. Every lexical error the parser
// words is here, so a parser that words one differently fails this test
// instead of losing its description unseen.
TEST(StrictJsonExplained, SyntaxErrorsArePlacedAndDescribed) {
  using Kind = Fault::Kind;
  // Kinds without a position (BOM, a number out of range) expect line and column 0, and in this
  // table every non-syntax kind expects empty words.
  struct Case {
    std::string text;
    Kind kind;
    std::size_t line;
    std::size_t column;
    std::string words;
  } cases[] = {
      {R"({"a":})", Kind::syntax, 1, 6,
       "syntax error while parsing value - unexpected '}'; expected '[', '{', or a literal"},
      {R"({"a" 1})", Kind::syntax, 1, 6,
       "syntax error while parsing object separator - unexpected number literal; expected ':'"},
      {"{\n\n   ,}", Kind::syntax, 3, 4,
       "syntax error while parsing object key - unexpected ','; expected string literal"},
      {R"({"a":1,})", Kind::syntax, 1, 8,
       "syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"[1 2]", Kind::syntax, 1, 4,
       "syntax error while parsing array - unexpected number literal; expected ']'"},
      {R"({"a":1 "b"})", Kind::syntax, 1, 10,
       "syntax error while parsing object - unexpected string literal; expected '}'"},
      {R"({"a":1} 2)", Kind::syntax, 1, 9,
       "syntax error while parsing value - unexpected number literal; expected end of input"},
      {R"({"a":1} secret)", Kind::syntax, 1, 9,
       "syntax error while parsing value - invalid literal; expected end of input"},
      {"", Kind::syntax, 1, 1,
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal"},
      {"[secret]", Kind::syntax, 1, 2, "syntax error while parsing value - invalid literal"},
      {"[-x]", Kind::syntax, 1, 3,
       "syntax error while parsing value - invalid number; expected digit after '-'"},
      {"[1.x]", Kind::syntax, 1, 4,
       "syntax error while parsing value - invalid number; expected digit after '.'"},
      {"[1ex]", Kind::syntax, 1, 4,
       "syntax error while parsing value - invalid number; expected '+', '-', or digit after "
       "exponent"},
      {"[1e+x]", Kind::syntax, 1, 5,
       "syntax error while parsing value - invalid number; expected digit after exponent sign"},
      {"[\"secret", Kind::syntax, 1, 9,
       "syntax error while parsing value - invalid string: missing closing quote"},
      {R"(["se\cret"])", Kind::syntax, 1, 6,
       "syntax error while parsing value - invalid string: forbidden character after backslash"},
      {R"(["\u12x"])", Kind::syntax, 1, 7,
       "syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex "
       "digits"},
      {R"(["\uD800x"])", Kind::syntax, 1, 9,
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
       "followed by U+DC00..U+DFFF"},
      {R"(["\uDC00"])", Kind::syntax, 1, 8,
       "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must follow "
       "U+D800..U+DBFF"},
      {"[\"se\xff\"]", Kind::syntax, 1, 5,
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {"{\"k\": \"Zq8+\x01secret\"}", Kind::syntax, 1, 12,
       "syntax error while parsing value - invalid string: a control character, which must be "
       "escaped"},
      {"{\"se\tcret\": 1}", Kind::syntax, 1, 5,
       "syntax error while parsing object key - invalid string: a control character, which must "
       "be escaped; expected string literal"},
      {"\xEF\xBB{}", Kind::syntax, 1, 3,
       "syntax error while parsing value - invalid BOM; must be 0xEF 0xBB 0xBF if given"},
      {"\xEF\xBB\xBF{}", Kind::byte_order_mark, 0, 0, ""},
      {"{\n  \"a\":1}\0secret"s, Kind::nul_byte, 2, 9, ""},
      {"[\"a\0\"]"s, Kind::nul_byte, 1, 4, ""},
      {"[1e999]", Kind::other, 0, 0, ""},
  };
  for (const auto& c : cases) {
    const auto value = parse_explained(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    const Fault& fault = value.error();
    EXPECT_EQ(fault.kind, c.kind) << c.text;
    EXPECT_EQ(fault.line, c.line) << c.text;
    EXPECT_EQ(fault.column, c.column) << c.text;
    EXPECT_EQ(fault.words, c.words) << c.text;
    // name is filled only for repeated names, so every fault here must leave it empty.
    EXPECT_EQ(fault.name, "") << c.text;
    // Each case plants "secret" in its input, so finding it in words would mean input text leaked
    // into the message.
    EXPECT_EQ(fault.words.find("secret"), std::string::npos) << c.text;
    // parse must refuse everything parse_explained refuses.
    EXPECT_FALSE(parse(c.text).has_value()) << c.text;
  }
}

// Only JSON integers in range are read: 256 is too big for a u8, -1 is negative, 1.0 is refused
// though its value is whole, and the string "5" is not a number; 18446744073709551615 must come
// back exactly as UINT64_MAX.
TEST(StrictJsonTypes, IntegersAreExact) {
  auto doc = parse(R"([255, 256, -1, 1.0, 18446744073709551615, "5", true])");
  ASSERT_TRUE(doc);
  const Json& a = *doc;
  EXPECT_EQ(as_u8(a[0]), 255);
  EXPECT_FALSE(as_u8(a[1]));
  EXPECT_FALSE(as_u64(a[2]));
  EXPECT_FALSE(as_u64(a[3]));
  EXPECT_EQ(as_u64(a[4]), UINT64_MAX);
  EXPECT_FALSE(as_u8(a[5]));
  EXPECT_FALSE(as_string(a[0]));
  EXPECT_EQ(as_bool(a[6]), true);
}

// only_known stays false until every member present, here a and b, has been looked up through get
// or get_non_null.
TEST(StrictJsonObject, TracksUnknownMembers) {
  auto doc = parse(R"({"a":1,"b":null})");
  ASSERT_TRUE(doc);
  Object o(*doc);
  ASSERT_TRUE(o.valid());
  EXPECT_NE(o.get("a"), nullptr);
  EXPECT_FALSE(o.only_known());
  // A member holding JSON null reads as nullptr from get_non_null, yet the lookup still counts b
  // as known.
  EXPECT_EQ(o.get_non_null("b"), nullptr);
  // An absent name returns nullptr and leaves only_known true.
  EXPECT_EQ(o.get("c"), nullptr);
  EXPECT_TRUE(o.only_known());
  // An Object built from anything but a JSON object is invalid.
  EXPECT_FALSE(Object(Json::array()).valid());
}

}  // namespace
}  // namespace velmorin::strict_json
