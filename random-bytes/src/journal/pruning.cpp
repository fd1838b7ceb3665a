/*
 * Decides which journal records may be removed. Candidates are grouped by label to find each
 * label's newest version and whether every record of that label is offered. An offered record
 * older than its label's newest is always removed. The newest is removed only when all records
 * were readable and all of that label's records are offered, and the label is then reported as
 * emptied. prune_offer builds the candidates from an inspection.
 */
#include "velmorin/random_bytes/pruning.hpp"

#include <algorithm>
#include <map>

#include "velmorin/random_bytes/record_state.hpp"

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
    // With label "x" at versions 1, 2 and 3 all offered, versions 1 and 2 go. Version 3 also goes,
    // and ("x", 3) is listed as emptied, only when every record was read.
    if (r.version < l.newest || (every_record_read && l.all_offered)) plan.removed.push_back(i);
  }
  if (every_record_read) {
    for (const auto& [label, l] : labels) {
      if (l.all_offered) plan.emptied.push_back({std::string(label), l.newest});
    }
  }
  return plan;
}

PruneOffer prune_offer(const Inspection& inspection) {
  std::vector<PruneCandidate> candidates;
  candidates.reserve(inspection.records.size());
  for (const auto& r : inspection.records) {
    // Only a record stored under the name the journal derives from its
    // operation_id is the one a retry would find; anything else is left for
    // the owner to look at.
    const bool own_name = Journal::file_name(r.record.input.operation_id) == r.file;
    candidates.push_back({r.record.input.label, r.record.version, own_name && prunable(r.record)});
  }
  auto planned = plan_pruning(candidates, inspection.unreadable.empty());
  PruneOffer offer;
  offer.records.reserve(planned.removed.size());
  for (std::size_t i : planned.removed) offer.records.push_back(inspection.records[i]);
  offer.emptied = std::move(planned.emptied);
  return offer;
}

}  // namespace velmorin::journal
