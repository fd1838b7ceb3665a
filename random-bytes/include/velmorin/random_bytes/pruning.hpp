#pragma once
// Which records a prune removes. Which states may go at all (nothing that can
// still hold a secret, nothing unfinished) is decided per record as
// `offered` (prunable, for what the owner is shown); plan_pruning decides
// what removal keeps the journal's numbering whole: a label's versions are
// numbered from its newest record, so that record goes only together with
// every other record of its label, and the label's newest version is then
// kept among the retired labels.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "velmorin/random_bytes/journal_view.hpp"
#include "velmorin/random_bytes/retired_labels.hpp"

namespace velmorin::journal {

// One record file of the journal, as far as pruning looks at it.
struct PruneCandidate {
  std::string_view label;
  std::uint64_t version = 0;
  bool offered = false;  // the caller would remove it
};

struct PrunePlan {
  std::vector<std::size_t> removed;   // indices into the candidates, ascending
  std::vector<RetiredLabel> emptied;  // labels left without records, sorted
};

// The offered records that may go: each one below its label's newest
// version, and every record of a label all of whose records are offered.
// The second needs every record file of the journal among `records`: with
// `every_record_read` false (a file that could not be read may belong to any
// label), a label's newest record always stays.
[[nodiscard]] PrunePlan plan_pruning(std::span<const PruneCandidate> records,
                                     bool every_record_read);

// What prune would remove of an inspection, as the owner is shown it.
struct PruneOffer {
  std::vector<InspectedRecord> records;  // in the inspection's order
  // The labels that would be left without a record, with their newest
  // versions (kept among the retired labels).
  std::vector<RetiredLabel> emptied;
};

// The prunable records stored under the file names their operation_ids give,
// as far as plan_pruning lets them go.
[[nodiscard]] PruneOffer prune_offer(const Inspection& inspection);

}  // namespace velmorin::journal
