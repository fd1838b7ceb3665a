/*
 * Holds the helpers the recipe commands share. configured_recipes loads the configured recipes
 * file, and standing works out one recipe's state. It reads the stored approval, opens the
 * recipe's program, checks its SHA-256 against any pinned digest, and only then judges the
 * approval against the current hash and time. A program that cannot be opened or does not match
 * its pin yields a problem text instead of a state.
 */
#include "cli/recipe_file_access.hpp"

#include <chrono>

#include "cli/terminal.hpp"

namespace velmorin::cli {

std::expected<recipes::RecipesFile, CommandError> configured_recipes(const config::Config& config) {
  if (!config.recipes) {
    return std::unexpected(CommandFailure{CommandFault::recipes_not_configured});
  }
  auto file = recipes::load_recipes(*config.recipes);
  if (!file) {
    return std::unexpected(
        CommandFailure{CommandFault::recipes_file_invalid,
                       shell_word(config.recipes->native()) + " " + file.error().detail});
  }
  return std::move(*file);
}

std::string program_fault_text(const recipes::Recipe& recipe, recipes::ProgramFault fault,
                               const std::string& where) {
  std::string text = shell_word(recipe.program) + ": " + std::string(recipes::describe(fault));
  // The component at fault is named only when the opener reported one different from the program's
  // own path, e.g. "/opt/run.sh: <fault> (at /opt)".
  if (!where.empty() && where != recipe.program) text += " (at " + shell_word(where) + ")";
  return text;
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before the epoch gives a negative count, which is clamped to 0 rather than
  // wrapping in the unsigned result.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<RecipeStanding> standing(const recipes::Approvals& approvals,
                                const recipes::Recipe& recipe) {
  RecipeStanding out;
  auto approval = approvals.load(recipe.id);
  // Failing to read the approval store is an error for the whole listing, unlike a bad program,
  // which only marks this recipe.
  if (!approval) return std::unexpected(approval.error());
  out.approval = std::move(*approval);
  std::string where;
  // open_program may fill `where` with the path component it stopped at, which program_fault_text
  // uses.
  auto program = recipes::open_program(recipe.program, &where);
  if (!program) {
    out.program_problem = program_fault_text(recipe, program.error(), where);
    return out;
  }
  const std::string hash = recipes::hex_digest(program->sha256);
  // Only a recipe that pins a digest is checked here; without a pin, the hash still reaches judge
  // below.
  if (recipe.program_sha256 && *recipe.program_sha256 != hash) {
    out.program_problem =
        shell_word(recipe.program) + ": its content is not what program_sha256 pins";
    return out;
  }
  // judge receives a null approval when none is stored, together with the program's current hash
  // and the current time, so a changed program or an ended lease shows in the state.
  out.state = recipes::judge(out.approval ? &*out.approval : nullptr, recipe, hash, now_seconds());
  return out;
}

}  // namespace velmorin::cli
