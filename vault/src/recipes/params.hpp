#pragma once
// An agent's parameters against a recipe's: every name the recipe declares,
// no other, each value a string its rule accepts whole. A value only ever
// becomes one whole argv element, never passes through a shell, so the rule
// is all that stands between the agent and the program's options.

#include <expected>
#include <map>
#include <string>
#include <string_view>

#include "recipes/recipe.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::recipes {

// Whether `pattern` compiles as a POSIX extended regular expression.
[[nodiscard]] bool compiles(std::string_view pattern);

// Whether `value` matches the rule whole: one of the enum's values, or no
// longer than max_length, free of NUL and new lines, and matched by the
// anchored pattern.
[[nodiscard]] bool accepts(const Param& rule, std::string_view value);

// The parameter values by name, or one sentence saying which parameter does
// not fit (named only when the recipe declares it, so the agent's text is
// never echoed).
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> match_params(
    const Recipe& recipe, const strict_json::Json& params);

}  // namespace velmorin::recipes
