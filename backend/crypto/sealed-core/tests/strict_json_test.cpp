#include "velmorin/sealed_core/strict_json.hpp"

#include <gtest/gtest.h>

namespace velmorin::strict_json {
namespace {

using namespace std::string_literals;

TEST(StrictJsonParse, AcceptsAndRejects) {
  struct Case {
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
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(parse(R"(["x\u0000y"])")->at(0).get<std::string>(), "x\0y"s);
}

// The repeated name is told by name: the first one repeated, at any depth,
// with names in sibling objects and array elements kept apart.
TEST(StrictJsonParse, RepeatedNameIsNamed) {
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
      {R"({"a":1,"a":2})", "a"},
  };
  for (const auto& c : cases) {
    try {
      const Json value = parse_unique_names(c.text);
      EXPECT_EQ(c.repeated, "") << c.text;
      EXPECT_FALSE(value.is_discarded()) << c.text;
    } catch (const RepeatedName& name) {
      EXPECT_EQ(name.name, c.repeated) << c.text;
    }
  }
  // A syntax error is nlohmann's own, with the byte where it was found.
  try {
    (void)parse_unique_names(R"({"a":})");
    ADD_FAILURE() << "a syntax error parsed";
  } catch (const Json::parse_error& error) {
    EXPECT_EQ(error.byte, 6U);
  }
}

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

TEST(StrictJsonObject, TracksUnknownMembers) {
  auto doc = parse(R"({"a":1,"b":null})");
  ASSERT_TRUE(doc);
  Object o(*doc);
  ASSERT_TRUE(o.valid());
  EXPECT_NE(o.get("a"), nullptr);
  EXPECT_FALSE(o.only_known());
  EXPECT_EQ(o.get_non_null("b"), nullptr);
  EXPECT_EQ(o.get("c"), nullptr);
  EXPECT_TRUE(o.only_known());
  EXPECT_FALSE(Object(Json::array()).valid());
}

}  // namespace
}  // namespace velmorin::strict_json
