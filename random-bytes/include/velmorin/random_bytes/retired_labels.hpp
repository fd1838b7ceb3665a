#pragma once
// The labels pruning left without a record, each with the newest version it
// had, in one small file in the state directory. Versions are numbered from a
// label's newest record; once prune has removed every record of a label, this
// file is what still knows how far its numbering went, so a later secret of
// that label never gets a version it had before.
//
// The file holds at most as many labels as the journal holds records. When
// more would be needed, the entries fold into one floor version: every label
// with neither a record nor an entry then starts above it, which keeps the
// numbering safe at the cost of new labels not starting at 1.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorin/random_bytes/error.hpp"

namespace velmorin::journal {

// Its name can be neither a record's ("op-" ... ".json"), the lock's nor a
// temporary file's (".tmp-" ...), so scans pass it by.
inline constexpr std::string_view retired_file_name = "retired.json";
// As many labels as the journal holds records.
inline constexpr std::size_t max_retired_labels = 10000;
// Room for max_retired_labels labels of the longest name the generate
// operation accepts at the largest version, twice over; labels written by
// hand with long or escaped names fold sooner.
inline constexpr std::size_t max_retired_size = std::size_t{1} << 21;

struct RetiredLabel {
  std::string label;
  std::uint64_t version = 0;  // the newest version the label had
  bool operator==(const RetiredLabel&) const = default;
};

struct RetiredLabels {
  std::vector<RetiredLabel> labels;  // distinct labels, sorted by their bytes
  std::uint64_t floor = 0;           // where folded labels ended
  bool operator==(const RetiredLabels&) const = default;

  // What a new version of `label` must be above, besides the label's own
  // records: its entry, or, for a label with neither records nor an entry,
  // the floor.
  [[nodiscard]] std::uint64_t numbered_above(std::string_view label, bool has_records) const;
};

// The file format: compact, members in this order,
// {"labels":{"a":3,"b":1},"floor":0}, each label a member name with its
// newest version, sorted by their bytes. Failure: invalid_state (text that is
// not UTF-8, or over max_retired_labels or max_retired_size).
[[nodiscard]] Result<std::string> serialize(const RetiredLabels& retired);

// Strict: both members required, nothing else; `labels` an object whose
// every member is an unsigned 64-bit integer; a label given twice, more than
// max_retired_labels labels or more than max_retired_size bytes make the
// file invalid. Labels may come in any order. Failure: invalid_state.
[[nodiscard]] Result<RetiredLabels> parse_retired(std::string_view text);

// `current` after a prune: the labels it leaves without records are added
// (their newest versions), entries of labels whose kept records reach their
// entry are dropped (the record carries the number now), and when the result
// would exceed the bounds every entry folds into the floor.
// `kept_newest(label)` is the newest version among the records of `label`
// that stay, nullopt when none stays.
[[nodiscard]] RetiredLabels retire(
    RetiredLabels current, std::span<const RetiredLabel> emptied,
    const std::function<std::optional<std::uint64_t>(std::string_view)>& kept_newest);

}  // namespace velmorin::journal
