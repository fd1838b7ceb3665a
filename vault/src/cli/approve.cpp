/*
 * Approving a recipe. The recipe is found by id in the configured recipes file, and its program is
 * opened, hashed and checked against any pinned hash. The owner then sees the recipe, the program,
 * any change since the last stored approval and the lease. The Approval is saved only after the
 * typed id matches, while the runs ledger is locked.
 */
#include "cli/approve.hpp"

#include "cli/confirmation.hpp"
#include "cli/line_changes.hpp"
#include "cli/list.hpp"
#include "cli/recipe_file_access.hpp"
#include "cli/terminal.hpp"
#include "recipes/escaped.hpp"
#include "recipes/ledger.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::cli {

namespace {

// The recipe as the owner reads it: its canonical JSON laid out one member
// a line, every hidden character escaped.
std::string shown_recipe(const std::string& canonical) {
  auto doc = strict_json::parse(canonical);
  // When the canonical text does not parse, it is shown as it is, still escaped; otherwise it is
  // shown with two-space indentation.
  return recipes::escaped_json(doc ? doc->dump(2) : canonical);
}

}  // namespace

CommandResult approve(const app::Vault& vault, const Options& options) {
  if (auto ok = require_terminal(CommandFault::approve_needs_terminal); !ok) return ok;
  if (!options.label) return std::unexpected(CommandFailure{CommandFault::recipe_id_required});
  const std::string& id = *options.label;
  const config::Config& config = vault.config();
  auto file = configured_recipes(config);
  if (!file) return std::unexpected(file.error());
  const recipes::Recipe* recipe = file->find(id);
  if (recipe == nullptr) {
    return std::unexpected(CommandFailure{CommandFault::recipe_not_in_file, printable(id)});
  }
  std::string where;
  auto program = recipes::open_program(recipe->program, &where);
  if (!program) {
    return std::unexpected(CommandFailure{CommandFault::program_unusable,
                                          program_fault_text(*recipe, program.error(), where)});
  }
  const std::string program_hash = recipes::hex_digest(program->sha256);
  // A recipe without program_sha256 takes whatever the program now holds; the hash is still shown
  // to the owner.
  if (recipe->program_sha256 && *recipe->program_sha256 != program_hash) {
    return std::unexpected(
        CommandFailure{CommandFault::program_not_pinned, shell_word(recipe->program)});
  }
  auto approvals = recipes::Approvals::open(config.state_dir);
  if (!approvals) return std::unexpected(approvals.error());
  // Two layers: an error means the approvals could not be read, and an empty value means the
  // recipe was never approved.
  auto earlier = approvals->load(id);
  if (!earlier) return std::unexpected(earlier.error());

  const std::string recipe_hash = recipes::hex_digest(recipe->canonical_sha256);
  std::string shown = "Recipe " + id + " in " + shell_word(config.recipes->native()) + ":\n";
  shown += shown_recipe(recipe->canonical) + "\n";
  shown += "Program: " + recipes::escaped(recipe->program) + "\n";
  shown += "  runs the file " + recipes::escaped(program->resolved_path) + "\n";
  shown += "  SHA-256 " + program_hash + (program->script ? " (a script)\n" : "\n");
  if (*earlier) {
    const recipes::Approval& before = **earlier;
    shown += "Last approved " + format_utc(before.approved_at) + " UTC.";
    if (before.recipe_sha256 == recipe_hash) {
      shown += " The recipe has not changed since.\n";
    } else {
      shown += " Changed since then:\n";
      // Both sides go through shown_recipe, so they are compared in the same one-member-a-line
      // layout.
      for (const auto& line :
           changed_lines(shown_recipe(before.canonical), shown_recipe(recipe->canonical))) {
        shown += "  " + line + "\n";
      }
    }
    if (before.program_sha256 != program_hash) {
      shown += "The program's content changed since then (it was SHA-256 " + before.program_sha256 +
               " at " + recipes::escaped(before.program_path) + ").\n";
    }
  }
  // Taken once, so approved_at and the lease share one base: with --days 3 at now 1000, expires_at
  // is 1000 + 3 * 86400 = 260200.
  const std::uint64_t now = now_seconds();
  recipes::Approval approval{id,
                             recipe_hash,
                             program_hash,
                             program->resolved_path,
                             recipe->canonical,
                             now,
                             std::nullopt,
                             std::nullopt,
                             0};
  if (options.days) approval.expires_at = now + *options.days * 86400;
  if (options.uses) approval.max_uses = *options.uses;
  shown += "Lease: ";
  // With neither option the approval carries no lease at all.
  if (!options.uses && !options.days) {
    shown += "no limit (give --uses N or --days N for one)";
  } else {
    if (options.uses) shown += "at most " + std::to_string(*options.uses) + " runs";
    if (options.uses && options.days) shown += ", ";
    if (options.days) shown += "until " + format_utc(*approval.expires_at) + " UTC";
    shown += ", whichever ends first";
  }
  shown +=
      ".\nAn agent may then run it with the parameters it allows. Type the recipe's id to "
      "approve it: ";
  if (!write_stdout(shown)) return std::unexpected(output_failed());
  // A refusal here returns before anything is written.
  if (auto ok = confirm(id, CommandFault::approve_not_confirmed); !ok) return ok;

  // Under the ledger's lock, so a run counting a use of the earlier approval
  // never writes over this one.
  auto ledger = recipes::Ledger::open(config.state_dir);
  if (!ledger) return std::unexpected(ledger.error());
  // The lock lives until the function returns, so it covers the save; failing to open the ledger
  // or to take the lock saves nothing.
  auto lock = ledger->lock();
  if (!lock) return std::unexpected(lock.error());
  if (auto ok = approvals->save(approval); !ok) return std::unexpected(ok.error());
  // The approval is already saved when this write fails, though the command still reports
  // output_failed.
  if (!write_stdout("Approved " + id + ".\n")) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
