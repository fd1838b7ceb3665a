#pragma once
// What changed between two texts, line by line, for `approve` to show what
// changed in a recipe since its last approval.

#include <string>
#include <vector>

namespace velmorin::cli {

// The lines of `after` against `before`, changed lines only, in order: "- "
// before a line taken away, "+ " before one added.
[[nodiscard]] std::vector<std::string> changed_lines(const std::string& before,
                                                     const std::string& after);

}  // namespace velmorin::cli
