// What a record says of its operation: which states prune may remove at
// all; whether the label's numbering lets them go is plan_pruning's (its own
// tests).

#include "velmorin/random_bytes/record_state.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace velmorin::journal {
namespace {

TEST(Prunable, EachState) {
  Record record;
  record.input = {"agent_x", 16, "op"};
  record.version = 1;
  struct Case {
    std::function<void(Record&)> make;
    RecordState state;
    bool removable;
  };
  const std::vector<Case> cases = {
      {[](Record& r) { r.receipt = Saved{}; }, RecordState::completed, false},
      {[](Record& r) {
         r.receipt = Saved{};
         r.deleted = true;
       },
       RecordState::deleted, true},
      {[](Record& r) { r.error = Code::remote_timeout; }, RecordState::failed, true},
      {[](Record& r) { r.error = Code::entropy_unavailable; }, RecordState::failed, true},
      {[](Record& r) { r.error = Code::storage_failed; }, RecordState::failed, false},
      {[](Record& r) { r.error = Word<Code>::read("something_new"); }, RecordState::failed, false},
      {[](Record&) {}, RecordState::begun, false},
  };
  for (const auto& c : cases) {
    Record r = record;
    c.make(r);
    EXPECT_EQ(state_of(r), c.state);
    EXPECT_EQ(prunable(r), c.removable);
  }
}

}  // namespace
}  // namespace velmorin::journal
