#include "cli/relocate.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/confirmation.hpp"
#include "cli/counted.hpp"
#include "cli/terminal.hpp"
#include "velmorin/random_bytes/journal.hpp"
#include "velmorin/random_bytes/storage.hpp"

namespace velmorin::cli {

namespace {

namespace fs = std::filesystem;
using journal::Record;

constexpr std::string_view relocate_word = "relocate";
// A refusal names this many files, then only how many more there are.
constexpr std::size_t named_unready = 5;

std::string relocated_entry(const Record& record) {
  return storage::entry_name(record.input.label, record.version);
}

// The records to rewrite: this vault's saved secrets whose private file the
// receipt places inside `from` and not already inside `to`. Deleted records
// keep their receipt as it was: no file is left to point at.
Result<std::vector<Record>> relocation_plan(const journal::Journal& journal, const fs::path& from,
                                            const fs::path& to) {
  auto records = journal.records();
  if (!records) return std::unexpected(records.error());
  std::vector<Record> plan;
  for (auto& r : *records) {
    if (r.deleted || !r.receipt || !(r.receipt->backend == config::Backend::private_file)) continue;
    if (!storage::in_directory(r.receipt->reference, from)) continue;
    if (storage::in_directory(r.receipt->reference, to)) continue;
    plan.push_back(std::move(r));
  }
  return plan;
}

std::string_view unready_reason(storage::FileState state) {
  switch (state) {
    case storage::FileState::secret: break;
    case storage::FileState::missing: return "missing";
    case storage::FileState::not_a_file: return "not a regular file";
    case storage::FileState::not_owned: return "not yours";
    case storage::FileState::not_private: return "open to group or others";
    case storage::FileState::unreadable: return "cannot be looked at";
  }
  return {};
}

// The refusal naming the files of `plan` that are not private regular files
// of the user in `directory`; nullopt when all of them are.
std::optional<CommandFailure> unready(const storage::PrivateDirectory& directory,
                                      const fs::path& path, const std::vector<Record>& plan) {
  std::string named;
  std::size_t count = 0;
  for (const auto& r : plan) {
    const auto state = directory.inspect(relocated_entry(r));
    if (state == storage::FileState::secret) continue;
    if (++count > named_unready) continue;
    if (!named.empty()) named += ", ";
    named += printable(relocated_entry(r)) + ".key (" + std::string(unready_reason(state)) + ")";
  }
  if (count == 0) return std::nullopt;
  if (count > named_unready) named += " and " + std::to_string(count - named_unready) + " more";
  return CommandFailure{CommandFault::relocate_files_not_ready,
                        printable(path.string()) + ": " + named};
}

CommandFailure unsafe_target(const fs::path& path) {
  return CommandFailure{CommandFault::relocate_unsafe_directory, printable(path.string())};
}

}  // namespace

CommandResult relocate(const app::Vault& vault, const Options& options) {
  if (auto ok = require_terminal(CommandFault::relocate_needs_terminal); !ok) return ok;
  if (!options.from) return std::unexpected(CommandFailure{CommandFault::relocate_needs_from});
  const auto* files = std::get_if<config::PrivateFile>(&vault.config().store);
  if (files == nullptr) {
    return std::unexpected(CommandFailure{CommandFault::relocate_needs_private_files,
                                          std::string(config::store_phrase(vault.config().store))});
  }
  const fs::path& to = files->directory;
  const fs::path from = *options.from;
  const fs::path& state_dir = vault.config().state_dir;

  // The listing, the file check and the question come before the lock is
  // taken for the rewrite, so a slow answer never blocks a running server.
  std::vector<Record> shown;
  {
    auto journal = journal::Journal::open(state_dir);
    if (!journal) return std::unexpected(journal.error());
    auto plan = relocation_plan(*journal, from, to);
    if (!plan) return std::unexpected(plan.error());
    shown = std::move(*plan);
  }
  if (shown.empty()) {
    if (!write_stdout("Nothing to relocate: no saved secret's record names a file in " +
                      printable(from.string()) + ".\n")) {
      return std::unexpected(output_failed());
    }
    return {};
  }
  {
    const auto directory = storage::PrivateDirectory::open(to);
    if (!directory) return std::unexpected(unsafe_target(to));
    if (auto failure = unready(*directory, to, shown)) return std::unexpected(*failure);
  }
  std::string question =
      (shown.size() == 1
           ? std::string("This record of a saved secret names a file in ")
           : "These " + std::to_string(shown.size()) + " records of saved secrets name files in ") +
      printable(from.string()) + ":\n";
  for (const auto& r : shown) {
    question += "  " + printable(r.input.label) + " version " + std::to_string(r.version) + " (" +
                printable(relocated_entry(r)) + ".key)\n";
  }
  question += (shown.size() == 1 ? "Its file is in " : "Their files are in ") +
              printable(to.string()) +
              (shown.size() == 1 ? ". Rewrite the record to name it? Type relocate to confirm: "
                                 : ". Rewrite the records to name it? Type relocate to confirm: ");
  if (!write_stdout(question)) return std::unexpected(output_failed());
  if (auto ok = confirm(relocate_word, CommandFault::relocate_not_confirmed); !ok) return ok;

  std::size_t moved = 0;
  {
    auto journal = journal::Journal::open(state_dir);
    if (!journal) return std::unexpected(journal.error());
    // Under the lock the journal is read again: only records that were shown
    // and are unchanged since are rewritten, and only when every one of their
    // files is still in place.
    auto again = relocation_plan(*journal, from, to);
    if (!again) return std::unexpected(again.error());
    std::erase_if(*again, [&](const Record& r) {
      return std::find(shown.begin(), shown.end(), r) == shown.end();
    });
    const auto directory = storage::PrivateDirectory::open(to);
    if (!directory) return std::unexpected(unsafe_target(to));
    if (auto failure = unready(*directory, to, *again)) return std::unexpected(*failure);
    for (auto& r : *again) {
      r.receipt->reference = storage::private_reference(to, relocated_entry(r));
      if (auto written = journal->write(r); !written) return std::unexpected(written.error());
      ++moved;
    }
  }  // the lock is released before the result is shown

  if (!write_stdout("Relocated " + counted(moved, "record", "records") + " to " +
                    printable(to.string()) + ".\n")) {
    return std::unexpected(output_failed());
  }
  return {};
}

}  // namespace velmorin::cli
