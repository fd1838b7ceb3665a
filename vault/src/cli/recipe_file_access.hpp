#pragma once
// What the recipe commands share: the configured recipes file, read as the
// tools read it, and a recipe's program opened and judged against its
// approval.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/command_result.hpp"
#include "recipes/approvals.hpp"
#include "recipes/program.hpp"
#include "recipes/recipes_file.hpp"
#include "velmorin/random_bytes/config.hpp"

namespace velmorin::cli {

// The configured recipes file. Failures: recipes_not_configured,
// recipes_file_invalid (with the reader's detail).
[[nodiscard]] std::expected<recipes::RecipesFile, CommandError> configured_recipes(
    const config::Config& config);

// The program's text for a message: its path and what is wrong (with the
// component at fault when it is another).
[[nodiscard]] std::string program_fault_text(const recipes::Recipe& recipe,
                                             recipes::ProgramFault fault, const std::string& where);

// Seconds since the epoch, now.
[[nodiscard]] std::uint64_t now_seconds();

// A recipe's state for the owner's listing: its approval judged against
// the program as it is now, or why the program cannot run.
struct RecipeStanding {
  std::optional<recipes::ApprovalState> state;  // nullopt: the program is unusable
  std::string program_problem;                  // set when state is nullopt
  std::optional<recipes::Approval> approval;
};
[[nodiscard]] Result<RecipeStanding> standing(const recipes::Approvals& approvals,
                                              const recipes::Recipe& recipe);

}  // namespace velmorin::cli
