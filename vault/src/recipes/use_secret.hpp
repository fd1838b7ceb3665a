#pragma once
// One use of a secret through an approved recipe: the parameters checked,
// the approval judged against the recipe and program as they are now, the
// run recorded in the ledger before it starts (a repeated operation_id gets
// the first result, or vault_busy while it runs, or
// operation_interrupted_or_failed after a crash), the secrets read under the
// journal lock only for as long as the reads take, the program run hardened,
// and its status returned, with, when the recipe's output rule allows it, the
// passed lines of its output after masking.

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "recipes/approvals.hpp"
#include "recipes/ledger.hpp"
#include "recipes/recipes_file.hpp"
#include "velmorin/random_bytes/app.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::recipes {

// At most this many recipe runs at once in one server; more answer vault_busy.
inline constexpr int max_concurrent_runs = 4;

struct UseRequest {
  std::string recipe;
  strict_json::Json params;  // an object
  std::string operation_id;
  std::optional<std::string> client;  // the name the client gave at initialize
};

// What of one stream the agent reads: the passed lines, in order.
struct PassedStream {
  std::vector<std::string> lines;
  std::size_t withheld = 0;
  std::size_t dropped = 0;
};

struct PassedOutput {
  PassedStream out, err;
};

struct UseOutcome {
  RunState state = RunState::failed;  // succeeded, failed or timed_out
  std::optional<int> exit_code;
  std::uint64_t duration_s = 0;
  // Set only for a run of an allowlist or masked recipe whose secrets are
  // all long enough to mask. Never stored: a repeated operation_id returns
  // the status alone.
  std::optional<PassedOutput> output;
};

// The parameters do not fit the recipe: why, naming only declared names.
struct ParamsRejected {
  std::string why;
};
using UseFailure = std::variant<Code, ParamsRejected>;

// A recipe as list_recipes shows it.
struct RecipeSummary {
  const Recipe* recipe = nullptr;
  // approved, not_approved, stale, lease_ended or program_unusable.
  std::string approval;
};

class RecipeRuns {
 public:
  explicit RecipeRuns(const app::Vault& vault) : vault_(vault) {}
  RecipeRuns(const RecipeRuns&) = delete;
  RecipeRuns& operator=(const RecipeRuns&) = delete;

  // Failures: invalid_operation_id, recipes_invalid, recipe_not_found,
  // ParamsRejected, recipe_not_approved, recipe_approval_stale (the recipe
  // or its program changed, or the program cannot be opened),
  // recipe_lease_ended, vault_busy, operation_conflict (the operation_id
  // ran another recipe), operation_interrupted_or_failed,
  // state_capacity_reached, the state directory's codes, and those of
  // reading a secret (secret_not_found, ...).
  [[nodiscard]] std::expected<UseOutcome, UseFailure> use(const UseRequest& request) const;

  // The recipes file with each recipe's approval state. Failures:
  // recipes_invalid and the state directory's codes.
  struct Listing {
    RecipesFile file;
    std::vector<std::string> approval;  // one word per recipe, in order
  };
  [[nodiscard]] Result<Listing> list() const;

 private:
  const app::Vault& vault_;
  mutable std::atomic<int> running_{0};
};

// A state word of list_recipes for an approval state.
[[nodiscard]] std::string_view approval_word(ApprovalState state) noexcept;

}  // namespace velmorin::recipes
