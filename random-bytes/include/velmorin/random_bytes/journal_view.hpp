#pragma once
// A read-only pass over a state directory for the owner's diagnosis and for
// pruning: every record file with its name, the temporary files interrupted
// writes left behind, the record files that cannot be read, and whether the
// retired-labels file can be. Unlike Journal::records it neither takes the
// lock nor stops at the record cap, so it can look at a journal a running
// server holds, or one that is full.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "velmorin/random_bytes/error.hpp"
#include "velmorin/random_bytes/journal.hpp"

namespace velmorin::journal {

struct InspectedRecord {
  std::string file;  // the name inside the state directory
  Record record;
};

struct UnreadableRecord {
  std::string file;
  Code code;  // state_unavailable or invalid_state
};

struct Inspection {
  std::vector<InspectedRecord> records;  // by label bytes, then version
  std::vector<UnreadableRecord> unreadable;
  // Names starting with Journal::temporary_prefix, left by interrupted writes.
  std::vector<std::string> temporary;
  // Why the retired-labels file cannot be read (state_unavailable or
  // invalid_state); nullopt when it can, or is missing.
  std::optional<Code> retired_unreadable;
};

// The directory is opened once, and every file is read relative to it.
// Failure: state_unavailable when the directory cannot be listed.
[[nodiscard]] Result<Inspection> inspect(const std::filesystem::path& dir);

}  // namespace velmorin::journal
