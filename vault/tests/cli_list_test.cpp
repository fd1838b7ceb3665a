// Rendering of the owner's listing: the aligned table, the JSON document and
// the UTC date conversion.
#include "cli/list.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorin::cli {
namespace {

// Seconds since the epoch become "YYYY-MM-DD HH:MM" in UTC with the seconds dropped, so 86399
// still shows 23:59. The year is not capped at four digits.
TEST(CliList, FormatsUtcDates) {
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {0, "1970-01-01 00:00"},
      {86399, "1970-01-01 23:59"},
      {86400, "1970-01-02 00:00"},
      {951782400, "2000-02-29 00:00"},  // leap day of a 400-year leap year
      {951868800, "2000-03-01 00:00"},
      {4107456000, "2100-02-28 00:00"},  // 2100 is not a leap year
      {4107542400, "2100-03-01 00:00"},
      {1709251199, "2024-02-29 23:59"},
      {1735689599, "2024-12-31 23:59"},
      {1735689600, "2025-01-01 00:00"},
      {253402300799, "9999-12-31 23:59"},
      {253402300800, "10000-01-01 00:00"},
      // The largest value still converts (no overflow in the arithmetic).
      {18446744073709551615ULL, "584554051223-11-09 07:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_utc(seconds), text) << seconds;
}

// `mode` as the journal holds it: a word this vault may not know.
app::Listed entry(std::string label, std::uint64_t version, std::uint8_t bytes,
                  app::ListedStatus status, std::optional<std::string> mode,
                  std::optional<std::uint64_t> created, std::optional<std::string> reference) {
  // With no mode the field stays empty; the table then shows "-" and the JSON leaves the key out.
  std::optional<Word<app::EntropyMode>> stored;
  if (mode) stored = Word<app::EntropyMode>::read(*mode);
  // Brace order is label, version, bytes, status, entropy mode, creation time, reference.
  return {std::move(label),    version, bytes, status, std::move(stored), created,
          std::move(reference)};
}

TEST(CliList, EmptyVault) {
  const app::Listing listing{"agent_", {}};
  // An empty listing prints a hint naming the prefix instead of a header row.
  EXPECT_EQ(render_table(listing), "No secrets yet. Labels must start with \"agent_\".\n");
  EXPECT_EQ(render_json(listing).value(),
            "{\n  \"label_prefix\": \"agent_\",\n  \"secrets\": []\n}\n");
}

TEST(CliList, TableAlignsByScalarValuesWithoutTrailingSpaces) {
  const app::Listing listing{
      "agent_",
      {entry("agent_a_rather_long_label", 1, 20, app::ListedStatus::saved, "local_only", 0,
             "/k/a#1.key"),
       entry("agent_\xc3\xa9", 18446744073709551615ULL, 64, app::ListedStatus::deleted,
             "remote_preferred", std::nullopt, "/k/b"),
       entry("agent_c", 2, 7, app::ListedStatus::incomplete, std::nullopt, std::nullopt,
             std::nullopt)}};
  // Each column is as wide as its widest cell plus two spaces: 25 label characters give 27, and
  // the largest version gives 22. Label width counts scalar values, so the second label's two-byte
  // sequence takes one column. The last column is never padded, so no row ends in spaces.
  EXPECT_EQ(
      render_table(listing),
      "LABEL                      VERSION               BYTES  STATUS      ENTROPY           "
      "CREATED (UTC)\n"
      "agent_a_rather_long_label  1                     20     saved       local_only        "
      "1970-01-01 00:00\n"
      "agent_\xc3\xa9                    18446744073709551615  64     deleted     "
      "remote_preferred  -\n"
      "agent_c                    2                     7      incomplete  -                 -\n");
}

// The 16-character date is wider than the 13-character header "CREATED (UTC)", yet the header
// still ends without padding.
TEST(CliList, HeaderLineIsTrimmedWhenDatesAreWider) {
  const app::Listing listing{
      "p", {entry("p", 1, 1, app::ListedStatus::saved, "local_only", 1735689600, "r")}};
  const std::string table = render_table(listing);
  EXPECT_EQ(table,
            "LABEL  VERSION  BYTES  STATUS  ENTROPY     CREATED (UTC)\n"
            "p      1        1      saved   local_only  2025-01-01 00:00\n");
}

// Absent entropy mode, creation time and reference drop their keys entirely, and a quote inside a
// label is escaped with a backslash.
TEST(CliList, JsonLeavesAbsentKeysOut) {
  const app::Listing listing{"agent_",
                             {entry("agent_a", 3, 20, app::ListedStatus::saved, "local_only",
                                    1735689600, "/k/agent_a#3.key"),
                              entry("agent_\"q\"", 1, 5, app::ListedStatus::incomplete,
                                    std::nullopt, std::nullopt, std::nullopt)}};
  EXPECT_EQ(render_json(listing).value(),
            "{\n"
            "  \"label_prefix\": \"agent_\",\n"
            "  \"secrets\": [\n"
            "    {\n"
            "      \"label\": \"agent_a\",\n"
            "      \"version\": 3,\n"
            "      \"bytes\": 20,\n"
            "      \"status\": \"saved\",\n"
            "      \"entropy_mode\": \"local_only\",\n"
            "      \"created_at\": 1735689600,\n"
            "      \"reference\": \"/k/agent_a#3.key\"\n"
            "    },\n"
            "    {\n"
            "      \"label\": \"agent_\\\"q\\\"\",\n"
            "      \"version\": 1,\n"
            "      \"bytes\": 5,\n"
            "      \"status\": \"incomplete\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

TEST(CliList, JsonOfTextItCannotCarryIsInvalidState) {
  const app::Listing listing{"agent_",
                             {entry("agent_\xff", 1, 1, app::ListedStatus::saved, std::nullopt,
                                    std::nullopt, std::nullopt)}};
  // A label holding a byte that is never valid UTF-8 cannot be written as JSON text, so rendering
  // fails with invalid_state instead of producing output.
  EXPECT_EQ(render_json(listing).error(), Code::invalid_state);
}

}  // namespace
}  // namespace velmorin::cli
