#include "velmorin/random_bytes/pruning.hpp"

#include <algorithm>
#include <map>

namespace velmorin::journal {

PrunePlan plan_pruning(std::span<const PruneCandidate> records, bool every_record_read) {
  struct Label {
    std::uint64_t newest = 0;
    bool all_offered = true;
  };
  std::map<std::string_view, Label> labels;
  for (const auto& r : records) {
    Label& l = labels[r.label];
    l.newest = std::max(l.newest, r.version);
    l.all_offered = l.all_offered && r.offered;
  }
  PrunePlan plan;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const PruneCandidate& r = records[i];
    if (!r.offered) continue;
    const Label& l = labels.find(r.label)->second;
    if (r.version < l.newest || (every_record_read && l.all_offered)) plan.removed.push_back(i);
  }
  if (every_record_read) {
    for (const auto& [label, l] : labels) {
      if (l.all_offered) plan.emptied.push_back({std::string(label), l.newest});
    }
  }
  return plan;
}

}  // namespace velmorin::journal
