#pragma once
// A read-only pass over a state directory for the owner's diagnosis and for
// pruning: every record file with its name, the temporary files interrupted
// writes left behind, the record files that cannot be read, and whether the
// retired-labels file can be. Unlike
// Journal::records it neither takes the lock nor stops at the record cap, so
// it can look at a journal a running server holds, or one that is full.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmorin/random_bytes/error.hpp"
#include "velmorin/random_bytes/journal.hpp"

namespace velmorin::cli {

struct ScannedRecord {
  std::string file;  // the name inside the state directory
  journal::Record record;
};

struct UnreadableRecord {
  std::string file;
  Code code;  // state_unavailable or invalid_state
};

struct JournalScan {
  std::vector<ScannedRecord> records;  // by label bytes, then version
  std::vector<UnreadableRecord> unreadable;
  std::vector<std::string> temporary;  // ".tmp-*" left by interrupted writes
  // Why the retired-labels file cannot be read (state_unavailable or
  // invalid_state); nullopt when it can, or is missing.
  std::optional<Code> retired_unreadable;
};

// Failure: state_unavailable when the directory cannot be listed.
[[nodiscard]] Result<JournalScan> scan_journal(const std::filesystem::path& dir);

// What the journal's records are, as the owner sees them.
enum class RecordState { completed, deleted, failed, begun };
[[nodiscard]] RecordState state_of(const journal::Record& record);

// Whether prune may remove this record for what it is: a failed operation
// whose secret was never saved, or a deleted secret. Whether removing it
// keeps the label's numbering whole is journal::plan_pruning's to say.
[[nodiscard]] bool prunable(const journal::Record& record);

struct PrunePlan {
  std::vector<ScannedRecord> records;  // what prune would remove, in scan order
  // The labels that would be left without a record, with their newest
  // versions (kept among the retired labels).
  std::vector<journal::RetiredLabel> emptied;
};

// What prune would remove of `scan`.
[[nodiscard]] PrunePlan prune_plan(const JournalScan& scan);

}  // namespace velmorin::cli
