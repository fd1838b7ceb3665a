#pragma once
// Which records a prune removes. Which states may go at all (nothing that can
// still hold a secret, nothing unfinished) is the caller's choice, made per
// record as `offered`; this decides what removal keeps the journal's
// numbering whole: a label's versions are numbered from its newest record,
// so that record goes only together with every other record of its label,
// and the label's newest version is then kept among the retired labels.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "velmorin/random_bytes/retired_labels.hpp"

namespace velmorin::journal {

// One record file of the journal, as far as pruning looks at it.
struct PruneCandidate {
  std::string_view label;
  std::uint64_t version = 0;
  bool offered = false;  // the caller would remove it
};

struct PrunePlan {
  std::vector<std::size_t> removed;    // indices into the candidates, ascending
  std::vector<RetiredLabel> emptied;   // labels left without records, sorted
};

// The offered records that may go: each one below its label's newest
// version, and every record of a label all of whose records are offered.
// The second needs every record file of the journal among `records`: with
// `every_record_read` false (a file that could not be read may belong to any
// label), a label's newest record always stays.
[[nodiscard]] PrunePlan plan_pruning(std::span<const PruneCandidate> records,
                                     bool every_record_read);

}  // namespace velmorin::journal
