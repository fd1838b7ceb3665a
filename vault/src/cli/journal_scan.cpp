#include "cli/journal_scan.hpp"

#include <algorithm>
#include <utility>

#include "velmorin/random_bytes/directory_listing.hpp"
#include "velmorin/random_bytes/pruning.hpp"

namespace velmorin::cli {

namespace {

// The codes a generate operation records when it failed before it handed
// any bytes to the store: no secret can exist for such a record. A record
// that failed with storage_failed may have left a secret behind (a save
// that failed after writing), and any word this program does not know is
// kept too.
bool failed_before_save(const Word<Code>& error) {
  for (Code code : {Code::entropy_unavailable, Code::remote_timeout, Code::remote_unavailable,
                    Code::remote_authentication_failed, Code::invalid_remote_response,
                    Code::remote_transport_failed, Code::remote_configuration_error,
                    Code::remote_not_configured, Code::invalid_pin, Code::untrusted_device,
                    Code::unapproved_firmware_metadata}) {
    if (error == code) return true;
  }
  return false;
}

}  // namespace

Result<JournalScan> scan_journal(const std::filesystem::path& dir) {
  auto listing = posix::DirectoryListing::open(dir.c_str());
  if (!listing) return std::unexpected(listing.error());
  JournalScan scan;
  auto walked = listing->each([&](const posix::DirectoryEntry& entry) -> Status {
    const std::string name(entry.name);
    if (name.starts_with(".tmp-")) {
      scan.temporary.push_back(name);
      return {};
    }
    if (!journal::Journal::is_record_name(name)) return {};
    auto record = journal::Journal::read(dir / name);
    if (!record) {
      scan.unreadable.push_back({name, record.error()});
      return {};
    }
    scan.records.push_back({name, std::move(*record)});
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  std::stable_sort(scan.records.begin(), scan.records.end(),
                   [](const ScannedRecord& a, const ScannedRecord& b) {
                     const int c = a.record.input.label.compare(b.record.input.label);
                     return c != 0 ? c < 0 : a.record.version < b.record.version;
                   });
  std::sort(scan.temporary.begin(), scan.temporary.end());
  std::sort(scan.unreadable.begin(), scan.unreadable.end(),
            [](const UnreadableRecord& a, const UnreadableRecord& b) { return a.file < b.file; });
  if (auto retired = journal::Journal::read_retired(dir); !retired) {
    scan.retired_unreadable = retired.error();
  }
  return scan;
}

RecordState state_of(const journal::Record& record) {
  if (record.deleted) return RecordState::deleted;
  if (record.receipt) return RecordState::completed;
  if (record.error) return RecordState::failed;
  return RecordState::begun;
}

bool prunable(const journal::Record& record) {
  switch (state_of(record)) {
    case RecordState::deleted: return true;
    case RecordState::failed: return failed_before_save(*record.error);
    case RecordState::completed:
    case RecordState::begun: return false;
  }
  return false;
}

PrunePlan prune_plan(const JournalScan& scan) {
  std::vector<journal::PruneCandidate> candidates;
  candidates.reserve(scan.records.size());
  for (const auto& r : scan.records) {
    // Only a record stored under the name the journal derives from its
    // operation_id is the one a retry would find; anything else is left for
    // the owner to look at.
    const bool own_name = journal::Journal::file_name(r.record.input.operation_id) == r.file;
    candidates.push_back({r.record.input.label, r.record.version, own_name && prunable(r.record)});
  }
  auto planned = journal::plan_pruning(candidates, scan.unreadable.empty());
  PrunePlan plan;
  plan.records.reserve(planned.removed.size());
  for (std::size_t i : planned.removed) plan.records.push_back(scan.records[i]);
  plan.emptied = std::move(planned.emptied);
  return plan;
}

}  // namespace velmorin::cli
