#pragma once
// The owner's approvals of recipes, one file per recipe in the state
// directory's `approvals` subdirectory. An approval is bound to the recipe's
// canonical form and to the program's content, so any change to either makes
// it stale; it may carry a lease (a number of runs, an end time). The files
// are protected as the journal is, by the directory's mode and a strict
// format: code running as the owner can edit them, as it can the store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "recipes/recipe.hpp"
#include "recipes/state_files.hpp"
#include "velmorin/random_bytes/error.hpp"

namespace velmorin::recipes {

inline constexpr std::string_view approvals_dir_name = "approvals";
// An approval file holds the approved recipe's canonical form, which the
// recipes file's cap bounds; this leaves room for the rest.
inline constexpr std::size_t max_approval_size = 300000;

struct Approval {
  std::string id;
  std::string recipe_sha256;                // of the canonical form, lower-case hex
  std::string program_sha256;               // of the program's content, lower-case hex
  std::string program_path;                 // resolved, as shown to the owner
  std::string canonical;                    // the recipe as approved, to show what changed
  std::uint64_t approved_at = 0;            // seconds since the epoch
  std::optional<std::uint64_t> expires_at;  // the lease's end, if any
  std::optional<std::uint64_t> max_uses;    // the lease's runs, if any
  std::uint64_t uses = 0;                   // runs started under it
  bool operator==(const Approval&) const = default;
};

// Where a recipe stands against its approval.
enum class ApprovalState {
  not_approved,
  approved,
  recipe_changed,
  program_changed,
  expired,
  used_up
};

[[nodiscard]] std::string_view state_words(ApprovalState state) noexcept;

// The refusal a state gives a run (nullopt for approved).
[[nodiscard]] std::optional<Code> refusal(ApprovalState state) noexcept;

// `approval` (nullptr: none) against the recipe as it is now, the program's
// current hash (hex) and the time.
[[nodiscard]] ApprovalState judge(const Approval* approval, const Recipe& recipe,
                                  std::string_view program_sha256, std::uint64_t now);

// The text of an approval file, and back. Reading is strict: every key, no
// other, the right types; anything else is invalid_state.
[[nodiscard]] std::string approval_text(const Approval& approval);
[[nodiscard]] Result<Approval> parse_approval(std::string_view text);

// The approvals directory.
class Approvals {
 public:
  // Opens (making it when absent) the subdirectory. Failures: those of
  // StateDir::open.
  [[nodiscard]] static Result<Approvals> open(const std::filesystem::path& state_dir);

  // The approval of `id`; nullopt when there is none. Failures: those of
  // StateDir::read, invalid_state (a file that does not parse, or names
  // another id).
  [[nodiscard]] Result<std::optional<Approval>> load(std::string_view id) const;
  // Writes it crash-safe, replacing any earlier one.
  [[nodiscard]] Status save(const Approval& approval) const;

  [[nodiscard]] const StateDir& dir() const noexcept { return dir_; }

 private:
  explicit Approvals(StateDir dir) : dir_(std::move(dir)) {}
  StateDir dir_;
};

}  // namespace velmorin::recipes
