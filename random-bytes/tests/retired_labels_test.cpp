// The retired-labels file: its exact bytes, its strict reader and the fast
// reader of its own form, its bounds, and how a prune changes it (entries
// added, dropped, folded into the floor).

#include "velmorin/random_bytes/retired_labels.hpp"

#include <gtest/gtest.h>

#include "journal/canonical_retired.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

namespace velmorin::journal {
namespace {

constexpr auto largest = std::numeric_limits<std::uint64_t>::max();

TEST(RetiredFormat, ExactBytesAndRoundTrip) {
  EXPECT_EQ(serialize(RetiredLabels{}).value(), R"({"labels":{},"floor":0})");
  const RetiredLabels some{{{"a", 3}, {"a_b", 1}, {"z\"\n\xc3\xa9", largest}}, 7};
  const std::string text = serialize(some).value();
  EXPECT_EQ(text, R"({"labels":{"a":3,"a_b":1,"z\"\n)"
                  "\xc3\xa9"
                  R"(":18446744073709551615},"floor":7})");
  EXPECT_EQ(parse_retired(text), some);
  // Text that is not UTF-8 cannot be written as JSON.
  EXPECT_EQ(serialize(RetiredLabels{{{"\xff", 1}}, 0}).error(), Code::invalid_state);
}

TEST(RetiredFormat, StrictReader) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"no labels yet", R"({"labels":{},"floor":0})", true},
      {"whitespace and member order", " {\"floor\" : 2 ,\n\"labels\":{ \"a\" : 1 }}\n", true},
      {"unsorted labels", R"({"labels":{"b":1,"a":2},"floor":0})", true},
      {"label repeated", R"({"labels":{"a":1,"a":2},"floor":0})", false},
      {"no labels member", R"({"floor":0})", false},
      {"no floor", R"({"labels":{}})", false},
      {"unknown top member", R"({"labels":{},"floor":0,"x":1})", false},
      {"repeated top member", R"({"labels":{},"floor":0,"floor":0})", false},
      {"labels an array", R"({"labels":[],"floor":0})", false},
      {"labels null", R"({"labels":null,"floor":0})", false},
      {"version an object", R"({"labels":{"a":{"version":1}},"floor":0})", false},
      {"version null", R"({"labels":{"a":null},"floor":0})", false},
      {"version a string", R"({"labels":{"a":"1"},"floor":0})", false},
      {"version negative", R"({"labels":{"a":-1},"floor":0})", false},
      {"version a float", R"({"labels":{"a":1.0},"floor":0})", false},
      {"version too large", R"({"labels":{"a":18446744073709551616},"floor":0})", false},
      {"floor a string", R"({"labels":{},"floor":"0"})", false},
      {"floor null", R"({"labels":{},"floor":null})", false},
      {"floor negative", R"({"labels":{},"floor":-1})", false},
      {"trailing bytes", R"({"labels":{},"floor":0}x)", false},
      {"array", "[]", false},
      {"empty", "", false},
      {"invalid UTF-8", "{\"labels\":{\"\xff\":1},\"floor\":0}", false},
      {"NUL", std::string(R"({"labels":{},"floor":0})") + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_retired(c.text);
    if (c.valid) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Code::invalid_state);
    }
  }
  // Labels come back sorted by their bytes, whatever order the file had.
  auto unsorted = parse_retired(R"({"labels":{"b":1,"\u00e9":4,"a":2},"floor":0})");
  ASSERT_TRUE(unsorted.has_value());
  EXPECT_EQ(unsorted->labels, (std::vector<RetiredLabel>{{"a", 2}, {"b", 1}, {"\xc3\xa9", 4}}));
}

// The fast reader takes the writer's plain-ASCII output, leaves every other
// form to the general reader, and never reads anything differently.
TEST(RetiredFormat, FastReaderOfTheWrittenForm) {
  const std::vector<RetiredLabels> samples = {
      {},
      {{{"agent_a", 3}, {"agent_b", 1}}, 0},
      {{{"", 0}, {"A", largest}, {"a b/c", 12}}, largest},
  };
  for (const auto& r : samples) {
    const std::string text = serialize(r).value();
    SCOPED_TRACE(text);
    EXPECT_EQ(read_canonical_retired(text), r);
  }
  const std::string others[] = {
      R"({"labels":{"a\"b":1},"floor":0})",         // escape
      "{\"labels\":{\"\xc3\xa9\":1},\"floor\":0}",  // UTF-8
      R"({"labels":{"b":1,"a":2},"floor":0})",      // not in byte order
      R"({"labels":{"a":1,"a":2},"floor":0})",      // repeated
      R"({"floor":0,"labels":{}})",                 // member order
      R"({"labels":{}, "floor":0})",                // whitespace
      R"({"labels":{},"floor":0})"
      "\n",
      R"({"labels":{"a":01},"floor":0})",
      R"({"labels":{"a":1.0},"floor":0})",
      R"({"labels":{"a":1e2},"floor":0})",
      R"({"labels":{"a":18446744073709551616},"floor":0})",
      R"({"labels":{},"floor":-0})",
  };
  for (const auto& text : others) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_canonical_retired(text).has_value());
  }
  EXPECT_EQ(parse_retired(others[0])->labels, (std::vector<RetiredLabel>{{"a\"b", 1}}));
  EXPECT_EQ(parse_retired(others[2])->labels, (std::vector<RetiredLabel>{{"a", 2}, {"b", 1}}));
  EXPECT_FALSE(parse_retired(others[3]).has_value());

  // Every single-byte deletion, replacement and insertion of a sample: what
  // the fast reader accepts is the value the strict reader sees.
  const std::string bytes = " \"0123456789-.e},:{[nul\\\x01\x7f\xc3" + std::string(1, '\0');
  std::size_t accepted = 0;
  auto check = [&accepted](const std::string& text) {
    auto fast = read_canonical_retired(text);
    if (!fast) return;
    ++accepted;
    // Only the writer's own bytes, and a document the strict parser takes.
    EXPECT_EQ(serialize(*fast).value(), text);
    EXPECT_TRUE(strict_json::parse(text).has_value()) << text;
  };
  const std::string text = serialize(samples[1]).value();
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size()) check(std::string(text).erase(i, 1));
    for (char b : bytes) {
      if (i < text.size()) {
        std::string replaced = text;
        replaced[i] = b;
        check(replaced);
      }
      check(std::string(text).insert(i, 1, b));
    }
  }
  // Digits changed inside numbers and letters inside labels are accepted.
  EXPECT_GT(accepted, 30u);
}

// A file of exactly max_retired_labels labels, or exactly max_retired_size
// bytes, is read and written; one more of either is refused both ways.
TEST(RetiredFormat, Bounds) {
  RetiredLabels full;
  for (std::size_t i = 0; i < max_retired_labels; ++i) {
    full.labels.push_back({"label_" + std::to_string(100000 + i), i + 1});
  }
  const std::string text = serialize(full).value();
  EXPECT_EQ(parse_retired(text), full);
  RetiredLabels over = full;
  over.labels.push_back({"one_more", 1});
  EXPECT_EQ(serialize(over).error(), Code::invalid_state);
  const std::string over_text =
      text.substr(0, text.size() - std::string(R"(},"floor":0})").size()) +
      R"(,"one_more":1},"floor":0})";
  EXPECT_EQ(parse_retired(over_text).error(), Code::invalid_state);

  const std::string empty = R"({"labels":{},"floor":0})";
  const std::string padded = empty + std::string(max_retired_size - empty.size(), ' ');
  EXPECT_TRUE(parse_retired(padded).has_value());
  EXPECT_EQ(parse_retired(padded + " ").error(), Code::invalid_state);

  const std::string shape = serialize(RetiredLabels{{{"", 1}}, 0}).value();
  RetiredLabels long_label{{{std::string(max_retired_size - shape.size(), 'x'), 1}}, 0};
  EXPECT_EQ(serialize(long_label)->size(), max_retired_size);
  long_label.labels[0].label += 'x';
  EXPECT_EQ(serialize(long_label).error(), Code::invalid_state);
}

TEST(RetiredLabels, NumberedAbove) {
  const RetiredLabels retired{{{"a", 3}, {"c", 9}}, 5};
  EXPECT_EQ(retired.numbered_above("a", false), 3u);
  EXPECT_EQ(retired.numbered_above("a", true), 3u);
  // The floor holds only for a label with neither records nor an entry:
  // a label with records never had a version that its records do not top.
  EXPECT_EQ(retired.numbered_above("b", false), 5u);
  EXPECT_EQ(retired.numbered_above("b", true), 0u);
  EXPECT_EQ(RetiredLabels{}.numbered_above("a", false), 0u);
}

TEST(RetiredLabels, RetireAddsDropsAndFolds) {
  const auto kept_in = [](std::map<std::string, std::uint64_t> kept) {
    return [kept = std::move(kept)](std::string_view label) -> std::optional<std::uint64_t> {
      auto at = kept.find(std::string(label));
      if (at == kept.end()) return std::nullopt;
      return at->second;
    };
  };
  struct Case {
    const char* name;
    RetiredLabels current;
    std::vector<RetiredLabel> emptied;
    std::map<std::string, std::uint64_t> kept;
    RetiredLabels expected;
  };
  const Case cases[] = {
      {"added, sorted",
       {{{"b", 2}}, 0},
       {{"a", 1}, {"c", 4}},
       {},
       {{{"a", 1}, {"b", 2}, {"c", 4}}, 0}},
      {"an emptied label keeps the larger version",
       {{{"a", 7}}, 0},
       {{"a", 9}},
       {},
       {{{"a", 9}}, 0}},
      {"an older entry never lowers it", {{{"a", 9}}, 0}, {{"a", 7}}, {}, {{{"a", 9}}, 0}},
      {"a kept record that reaches the entry drops it",
       {{{"a", 3}, {"b", 3}, {"c", 3}}, 1},
       {},
       {{"a", 3}, {"b", 4}, {"c", 2}},
       {{{"c", 3}}, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retire(c.current, c.emptied, kept_in(c.kept)), c.expected);
  }

  // One label over the cap folds every entry into the floor, which only
  // grows.
  RetiredLabels full{{}, 4};
  for (std::size_t i = 0; i < max_retired_labels; ++i) {
    full.labels.push_back({"l" + std::to_string(100000 + i), 2});
  }
  std::sort(full.labels.begin(), full.labels.end(),
            [](const auto& a, const auto& b) { return a.label < b.label; });
  EXPECT_EQ(retire(full, {}, kept_in({})), full);
  EXPECT_EQ(retire(full, std::vector<RetiredLabel>{{"new", 3}}, kept_in({})),
            (RetiredLabels{{}, 4}));
  EXPECT_EQ(retire(full, std::vector<RetiredLabel>{{"new", 30}}, kept_in({})),
            (RetiredLabels{{}, 30}));

  // A file that would outgrow its size folds too, however few labels.
  const RetiredLabels big{{{std::string(max_retired_size / 2, 'x'), 8}}, 0};
  EXPECT_EQ(retire(big, {}, kept_in({})), big);
  EXPECT_EQ(retire(big, std::vector<RetiredLabel>{{std::string(max_retired_size / 2, 'y'), 1}},
                   kept_in({})),
            (RetiredLabels{{}, 8}));
}

}  // namespace
}  // namespace velmorin::journal
