#include "cli/journal_scan.hpp"

#include <algorithm>
#include <map>

#include "velmorin/random_bytes/directory_listing.hpp"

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
  return scan;
}

RecordState state_of(const journal::Record& record) {
  if (record.deleted) return RecordState::deleted;
  if (record.receipt) return RecordState::completed;
  if (record.error) return RecordState::failed;
  return RecordState::begun;
}

bool prunable(const journal::Record& record, std::uint64_t highest_of_label) {
  if (record.version >= highest_of_label) return false;
  switch (state_of(record)) {
    case RecordState::deleted: return true;
    case RecordState::failed: return failed_before_save(*record.error);
    case RecordState::completed:
    case RecordState::begun: return false;
  }
  return false;
}

std::vector<ScannedRecord> prune_plan(const JournalScan& scan) {
  std::map<std::string, std::uint64_t> highest;
  for (const auto& r : scan.records) {
    auto& top = highest[r.record.input.label];
    top = std::max(top, r.record.version);
  }
  std::vector<ScannedRecord> plan;
  for (const auto& r : scan.records) {
    // Only a record stored under the name the journal derives from its
    // operation_id is the one a retry would find; anything else is left for
    // the owner to look at.
    if (journal::Journal::path("", r.record.input.operation_id).string() != r.file) continue;
    if (prunable(r.record, highest[r.record.input.label])) plan.push_back(r);
  }
  return plan;
}

}  // namespace velmorin::cli
