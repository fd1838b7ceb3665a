#include "cli/prune.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>

#include "cli/confirmation.hpp"
#include "cli/journal_scan.hpp"
#include "cli/terminal.hpp"
#include "velmorin/random_bytes/journal.hpp"
#include "velmorin/random_bytes/posix_file.hpp"

namespace velmorin::cli {

namespace {

constexpr std::string_view confirm_word = "prune";

std::string describe(const journal::Record& record) {
  std::string line = std::string("  ") + printable(record.input.label) + " version " +
                     std::to_string(record.version) + ", ";
  line += record.deleted ? std::string("deleted") : std::string("failed with ") + printable(record.error->text());
  line += std::string(", operation_id ") + printable(record.input.operation_id) + "\n";
  return line;
}

// The state directory's entry is gone for good once the directory is synced.
// Failure: state_unavailable.
std::expected<void, Code> sync_directory(const std::filesystem::path& dir) {
  const posix::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || !posix::sync(fd.get())) return std::unexpected(Code::state_unavailable);
  return {};
}

}  // namespace

CommandResult prune(const app::Vault& vault, const Options&) {
  if (auto ok = require_terminal(Failure::prune_needs_terminal); !ok) return ok;
  const auto& dir = vault.config().state_dir;

  // The listing and the question come before the lock, so a slow answer never
  // blocks a running server.
  auto scan = scan_journal(dir);
  if (!scan) return std::unexpected(scan.error());
  const auto plan = prune_plan(*scan);
  const std::size_t total = scan->records.size() + scan->unreadable.size();
  if (plan.empty()) {
    if (!write_stdout(std::string("Nothing to prune: ") + std::to_string(total) + " of " +
                      std::to_string(journal::max_records) +
                      " records, none of a failed operation or a deleted secret below its "
                      "label's newest version.\n")) {
      return std::unexpected(output_failed());
    }
    return {};
  }
  std::string shown = std::string("These ") + std::to_string(plan.size()) + " of " + std::to_string(total) +
                      " journal records can be removed:\n";
  for (const auto& r : plan) shown += describe(r.record);
  shown += "A retried operation_id of a removed record runs as a new operation.\n";
  shown += "Remove them? Type prune to confirm: ";
  if (!write_stdout(shown)) return std::unexpected(output_failed());

  if (auto ok = confirm(confirm_word, Failure::prune_not_confirmed); !ok) return ok;

  std::size_t removed = 0;
  std::size_t remaining = 0;
  {
    auto journal = journal::Journal::open(dir);
    if (!journal) return std::unexpected(journal.error());
    // Under the lock the journal is read again: only records that were shown
    // and are still removable, unchanged, go.
    auto again = scan_journal(dir);
    if (!again) return std::unexpected(again.error());
    std::set<std::string> shown_files;
    for (const auto& r : plan) shown_files.insert(r.file);
    remaining = again->records.size() + again->unreadable.size();
    for (const auto& r : prune_plan(*again)) {
      if (shown_files.count(r.file) == 0) continue;
      const bool same = std::any_of(plan.begin(), plan.end(), [&](const ScannedRecord& p) {
        return p.file == r.file && p.record == r.record;
      });
      if (!same) continue;
      if (::unlink((dir / r.file).c_str()) != 0) {
        if (errno == ENOENT) continue;
        return std::unexpected(Code::state_unavailable);
      }
      ++removed;
      --remaining;
    }
    if (removed > 0) {
      if (auto synced = sync_directory(dir); !synced) return std::unexpected(synced.error());
    }
  }  // the lock is released before the result is shown

  if (!write_stdout(std::string("Removed ") + std::to_string(removed) + " records; the journal holds " +
                    std::to_string(remaining) + " of " + std::to_string(journal::max_records) +
                    ".\n")) {
    return std::unexpected(output_failed());
  }
  return {};
}

}  // namespace velmorin::cli
