// What a prune may remove of the records offered to it, so that no label's
// version is ever handed out twice.

#include "velmorin/random_bytes/pruning.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmorin::journal {
namespace {

TEST(PlanPruning, NewestRecordGoesOnlyWithItsWholeLabel) {
  struct Case {
    const char* name;
    std::vector<PruneCandidate> records;
    bool every_record_read;
    std::vector<std::size_t> removed;
    std::vector<RetiredLabel> emptied;
  };
  const Case cases[] = {
      {"nothing offered", {{"a", 1, false}, {"a", 2, false}}, true, {}, {}},
      {"below the newest, which is kept", {{"a", 1, true}, {"a", 2, false}}, true, {0}, {}},
      {"the newest offered, an older one kept", {{"a", 1, false}, {"a", 2, true}}, true, {}, {}},
      {"every record of the label offered",
       {{"a", 2, true}, {"b", 1, false}, {"a", 1, true}, {"a", 5, true}},
       true,
       {0, 2, 3},
       {{"a", 5}}},
      {"a one-record label", {{"x", 1, true}}, true, {0}, {{"x", 1}}},
      {"labels that are prefixes of each other stay apart",
       {{"a", 3, true}, {"a_b", 1, false}, {"a_b", 4, true}},
       true,
       {0},
       {{"a", 3}}},
      {"two records share the newest version, one kept",
       {{"a", 2, true}, {"a", 2, false}},
       true,
       {},
       {}},
      {"two records share the newest version, both offered",
       {{"a", 2, true}, {"a", 2, true}},
       true,
       {0, 1},
       {{"a", 2}}},
      // An unreadable record file could be the label's newest: the label's
      // newest readable record stays, the ones below it still go.
      {"a record file could not be read",
       {{"a", 1, true}, {"a", 2, true}, {"b", 1, true}},
       false,
       {0},
       {}},
      {"several labels emptied, sorted by bytes",
       {{"\xc3\xa9", 1, true}, {"b", 2, true}, {"B", 7, true}},
       true,
       {0, 1, 2},
       {{"B", 7}, {"b", 2}, {"\xc3\xa9", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PrunePlan plan = plan_pruning(c.records, c.every_record_read);
    EXPECT_EQ(plan.removed, c.removed);
    EXPECT_EQ(plan.emptied, c.emptied);
  }
}

}  // namespace
}  // namespace velmorin::journal
