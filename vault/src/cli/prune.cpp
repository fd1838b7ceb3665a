/*
 * Implements the owner's prune command in two passes. First, without taking any lock, it reads the
 * journal through journal::inspect and prune_offer and the runs ledger through prunable_runs,
 * prints one combined offer and waits for the typed word. Then the journal prunes the offered
 * records under its own lock, which is released before the journal's result is printed. After
 * that, remove_runs takes the ledger's lock and drops the shown runs that are still finished. Each
 * pass looks again at what was shown, so anything that changed while the owner was answering is
 * kept.
 */
#include "cli/prune.hpp"

#include <string>
#include <vector>

#include "cli/confirmation.hpp"
#include "cli/counted.hpp"
#include "cli/list.hpp"
#include "cli/terminal.hpp"
#include "recipes/ledger.hpp"
#include "velmorin/random_bytes/journal_view.hpp"
#include "velmorin/random_bytes/journal.hpp"
#include "velmorin/random_bytes/pruning.hpp"

namespace velmorin::cli {

namespace {

// The exact word confirm() expects the owner to type before anything is removed.
constexpr std::string_view confirm_word = "prune";

// One indented line of the offer, with every owner-supplied part passed through printable, e.g. "
// agent-x version 3, deleted, operation_id op-7".
std::string describe(const journal::Record& record) {
  std::string line = std::string("  ") + printable(record.input.label) + " version " +
                     std::to_string(record.version) + ", ";
  line += record.deleted ? std::string("deleted")
                         : std::string("failed with ") + printable(record.error->text());
  line += std::string(", operation_id ") + printable(record.input.operation_id) + "\n";
  return line;
}

// The newest runs stay in the ledger whatever their state, so `uses` keeps
// the recent history; older finished runs may go.
constexpr std::size_t kept_runs = 100;

// The operation_ids of the finished runs a prune may remove, oldest first.
Result<std::vector<recipes::RunRecord>> prunable_runs(const std::filesystem::path& state_dir) {
  // open_existing distinguishes a ledger that was never made (an empty result, handled below) from
  // one that fails to open (an error returned to the caller).
  auto ledger = recipes::Ledger::open_existing(state_dir);
  if (!ledger) return std::unexpected(ledger.error());
  std::vector<recipes::RunRecord> out;
  // No ledger file means no recipe run ever happened, so there is nothing to prune rather than a
  // failure.
  if (!*ledger) return out;
  auto all = (*ledger)->all();
  if (!all) return std::unexpected(all.error());
  // Only the records before the last kept_runs are candidates: with 130 records, older is 30 and
  // indices 0 to 29 are looked at; with 100 or fewer, older is 0 and nothing is offered.
  const std::size_t older = all->records.size() > kept_runs ? all->records.size() - kept_runs : 0;
  for (std::size_t i = 0; i < older; ++i) {
    // A run still marked running is skipped even when it is old, so a prune never removes a run in
    // progress.
    if (all->records[i].state != recipes::RunState::running) out.push_back(all->records[i]);
  }
  return out;
}

// Removes the shown runs that are still finished, under the ledger's lock.
Result<std::size_t> remove_runs(const std::filesystem::path& state_dir,
                                const std::vector<recipes::RunRecord>& shown,
                                std::size_t& remaining) {
  auto ledger = recipes::Ledger::open(state_dir);
  if (!ledger) return std::unexpected(ledger.error());
  // Taken before the re-check, so no run can change state between being looked up and being
  // removed.
  auto lock = ledger->lock();
  if (!lock) return std::unexpected(lock.error());
  std::vector<std::string> gone;
  for (const auto& run : shown) {
    // Each shown run is looked up again; one whose lookup fails, that is gone, or that is running
    // now is silently left in place rather than failing the prune.
    auto now = ledger->find(run.operation_id);
    if (now && *now && (*now)->state != recipes::RunState::running)
      gone.push_back(run.operation_id);
  }
  // Only the ids confirmed under the lock are removed; an empty list still goes through remove so
  // the count below is read either way.
  if (auto ok = ledger->remove(gone); !ok) return std::unexpected(ok.error());
  auto count = ledger->count();
  if (!count) return std::unexpected(count.error());
  // Handed back through the out parameter so the caller can print the ledger's size next to the
  // number removed.
  remaining = *count;
  // The number of ids passed to remove, which is the count reported to the owner as removed.
  return gone.size();
}

}  // namespace

CommandResult prune(const app::Vault& vault, const Options&) {
  // An interactive confirmation is needed, so without terminals the command fails with
  // prune_needs_terminal before reading anything.
  if (auto ok = require_terminal(CommandFault::prune_needs_terminal); !ok) return ok;
  const auto& dir = vault.config().state_dir;

  // The listing and the question come before the lock, so a slow answer never
  // blocks a running server.
  auto inspection = journal::inspect(dir);
  if (!inspection) return std::unexpected(inspection.error());
  const auto plan = journal::prune_offer(*inspection);
  // Unreadable record files count too, so the total matches what fills the journal toward
  // max_records.
  const std::size_t total = inspection->records.size() + inspection->unreadable.size();
  auto runs = prunable_runs(dir);
  if (!runs) return std::unexpected(runs.error());
  // Only when neither the journal nor the ledger has anything to offer does the command print the
  // capacity line and succeed without asking.
  if (plan.records.empty() && runs->empty()) {
    if (!write_stdout(std::string("Nothing to prune: ") + std::to_string(total) + " of " +
                      std::to_string(journal::max_records) +
                      " records, none of a failed operation or a deleted secret below its "
                      "label's newest version or of a label with only such records.\n")) {
      return std::unexpected(output_failed());
    }
    return {};
  }
  std::string shown;
  if (!plan.records.empty()) {
    // Singular and plural forms differ in word order: one record reads "1 of 40 journal records
    // can be removed", five read "These 5 of 40 journal records can be removed".
    shown =
        plan.records.size() == 1
            ? "1 of " + counted(total, "journal record", "journal records") + " can be removed:\n"
            : std::string("These ") + std::to_string(plan.records.size()) + " of " +
                  std::to_string(total) + " journal records can be removed:\n";
    for (const auto& r : plan.records) shown += describe(r.record);
    // Labels whose every record is offered still keep their newest version number, so a later save
    // under the label does not reuse an old version.
    if (const std::size_t emptied = plan.emptied.size(); emptied > 0) {
      shown += emptied == 1
                   ? std::string(
                         "1 label keeps no record; its newest version number is kept, so its "
                         "versions never repeat.\n")
                   : std::to_string(emptied) +
                         " labels keep no record; their newest version numbers are kept, so their "
                         "versions never repeat.\n";
    }
    shown += "A retried operation_id of a removed record runs as a new operation.\n";
  }
  if (!runs->empty()) {
    shown += counted(runs->size(), "finished recipe run", "finished recipe runs") +
             " older than the newest " + std::to_string(kept_runs) +
             " can be removed from the runs ledger (the oldest from " +
             format_utc(runs->front().started_ns / 1000000000) +
             " UTC); a retried operation_id of a removed run runs as a new run.\n";
  }
  // The question's wording counts journal records and runs together: one of either in total gives
  // "Remove it?", anything more gives "Remove them?".
  shown += plan.records.size() + runs->size() == 1 ? "Remove it? Type prune to confirm: "
                                                   : "Remove them? Type prune to confirm: ";
  if (!write_stdout(shown)) return std::unexpected(output_failed());

  // A wrong or missing word ends the command with prune_not_confirmed, before any lock is taken or
  // anything changes.
  if (auto ok = confirm(confirm_word, CommandFault::prune_not_confirmed); !ok) return ok;

  // Stays default-constructed when no journal record was offered; it is read only under the same
  // condition below.
  journal::Pruned pruned;
  if (!plan.records.empty()) {
    auto journal = journal::Journal::open(dir);
    if (!journal) return std::unexpected(journal.error());
    // Only records that were shown and are still removable, unchanged, go:
    // the journal reads itself again under the lock, through the directory
    // it opened and checked.
    std::vector<journal::Record> offered;
    // The journal's prune receives whole records rather than labels, so it can tell whether each
    // one is still exactly as shown.
    offered.reserve(plan.records.size());
    for (const auto& r : plan.records) offered.push_back(r.record);
    auto done = journal->prune(offered);
    if (!done) return std::unexpected(done.error());
    pruned = *done;
  }  // the lock is released before the result is shown

  // The journal's result is printed only when records were offered, so a runs-only prune prints
  // just the ledger line.
  if (!plan.records.empty() &&
      !write_stdout("Removed " + counted(pruned.removed, "record", "records") +
                    "; the journal holds " + std::to_string(pruned.remaining) + " of " +
                    std::to_string(journal::max_records) + ".\n")) {
    return std::unexpected(output_failed());
  }
  if (!runs->empty()) {
    std::size_t remaining = 0;
    // The ledger is locked and changed only after the journal's lock has been released, so the two
    // locks are never held at once.
    auto removed = remove_runs(dir, *runs, remaining);
    if (!removed) return std::unexpected(removed.error());
    // remaining is filled by remove_runs, so it reflects the ledger after the removal, compared
    // against recipes::max_runs.
    if (!write_stdout("Removed " + counted(*removed, "run", "runs") + "; the runs ledger holds " +
                      std::to_string(remaining) + " of " + std::to_string(recipes::max_runs) +
                      ".\n")) {
      return std::unexpected(output_failed());
    }
  }
  return {};
}

}  // namespace velmorin::cli
