#pragma once
// The owner's recipes file: read at every use (so edits apply without a
// restart), checked as the configuration is (a regular file of ours, not
// writable by group or others, strict JSON), and validated whole: one bad
// recipe makes the file recipes_invalid, so a mistake is never half-applied.

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "recipes/recipe.hpp"
#include "velmorin/random_bytes/config.hpp"

namespace velmorin::recipes {

// The file may hold at most this many bytes, and at most max_recipes recipes.
inline constexpr std::size_t max_file_size = 262144;
inline constexpr std::size_t max_recipes = 256;
// Limits inside one recipe.
inline constexpr std::size_t max_description_size = 200;
inline constexpr std::size_t max_id_size = 64;
inline constexpr std::size_t max_args = 256;
inline constexpr std::size_t max_param_length = 4096;
inline constexpr unsigned max_timeout_s = 3600;
inline constexpr std::size_t max_output_patterns = 64;  // per stream

struct RecipesFile {
  std::vector<Recipe> recipes;  // in the file's order, ids unique

  // The recipe with `id`, or nullptr.
  [[nodiscard]] const Recipe* find(std::string_view id) const;
};

// Reads and validates the file at `path`: the path's own status (a link is
// not followed), then the opened descriptor's, then the text. Every failure
// is recipes_invalid; the detail names the cause for the owner's `check`,
// showing text of the file only as a short name.
[[nodiscard]] config::Explained<RecipesFile> load_recipes(const std::filesystem::path& path);

// Parses and validates the text of a recipes file (no file checks).
[[nodiscard]] config::Explained<RecipesFile> parse_recipes(std::string_view text);

}  // namespace velmorin::recipes
