/*
 * Implements the owner's recipes listing. It loads the configured file, opens the approvals store
 * in the state directory and builds one line per recipe from standing: the id, then either the
 * approval state or why the program cannot run, then the escaped description. All lines are built
 * before the single write, so a failure partway prints nothing.
 */
#include "cli/recipes_list.hpp"

#include "cli/list.hpp"
#include "cli/recipe_file_access.hpp"
#include "cli/terminal.hpp"
#include "recipes/escaped.hpp"

namespace velmorin::cli {

namespace {

// The lease suffix of an approved recipe, e.g. uses 3 and max_uses 10 give ", 3 of 10 runs used",
// followed by ", until <time> UTC" when the approval expires; an unlimited approval with no expiry
// gives an empty string.
std::string lease_words(const recipes::Approval& approval) {
  std::string out;
  if (approval.max_uses) {
    out += ", " + std::to_string(approval.uses) + " of " + std::to_string(*approval.max_uses) +
           " runs used";
  }
  if (approval.expires_at) out += ", until " + format_utc(*approval.expires_at) + " UTC";
  return out;
}

}  // namespace

CommandResult list_recipes(const app::Vault& vault, const Options&) {
  const config::Config& config = vault.config();
  // An unconfigured recipes file is reported as a plain message and success here, whereas
  // configured_recipes would return recipes_not_configured.
  if (!config.recipes) {
    if (!write_stdout("No recipes file is configured: add \"recipes\" with its absolute path to "
                      "the configuration.\n")) {
      return std::unexpected(output_failed());
    }
    return {};
  }
  // Load or validation errors stop the listing with the loader's detail.
  auto file = configured_recipes(config);
  if (!file) return std::unexpected(file.error());
  auto approvals = recipes::Approvals::open(config.state_dir);
  if (!approvals) return std::unexpected(approvals.error());
  std::string out;
  if (file->recipes.empty()) out = "The recipes file holds no recipe.\n";
  for (const recipes::Recipe& recipe : file->recipes) {
    // An error from standing (the approval store failing to read) ends the whole command; a
    // program problem only changes this recipe's line.
    auto state = standing(*approvals, recipe);
    if (!state) return std::unexpected(state.error());
    out += recipe.id + "  ";
    if (!state->state) {
      out += "cannot run: " + state->program_problem;
    } else {
      out += recipes::state_words(*state->state);
      // Lease words are added only to an approved recipe that has a stored approval.
      if (*state->state == recipes::ApprovalState::approved && state->approval) {
        out += lease_words(*state->approval);
      }
    }
    out += "  " + recipes::escaped(recipe.description) + "\n";
  }
  if (!write_stdout(out)) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
