/*
 * Checks an agent's parameter values against a recipe's declared rules. match_params first refuses
 * any name the recipe does not declare, then requires each declared name as a string its rule
 * accepts. accepts compares enum values exactly, or checks length and forbidden bytes before
 * matching the pattern through Compiled, which frees the expression with the object.
 */
#include "recipes/params.hpp"

#include <regex.h>

#include <algorithm>

namespace velmorin::recipes {

namespace {

// One compiled expression, freed with the object.
class Compiled {
 public:
  explicit Compiled(const std::string& pattern)
      : ok_(::regcomp(&regex_, pattern.c_str(), REG_EXTENDED | REG_NOSUB) == 0) {}
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    if (ok_) ::regfree(&regex_);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool matches(const std::string& value) const {
    // A pattern that failed to compile accepts nothing.
    return ok_ && ::regexec(&regex_, value.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t regex_{};
  bool ok_ = false;
};

}  // namespace

bool compiles(std::string_view pattern) {
  // c_str would cut the pattern at a NUL and compile only its prefix, so such a pattern counts as
  // not compiling.
  if (pattern.find('\0') != std::string_view::npos) return false;
  return Compiled(std::string(pattern)).ok();
}

bool accepts(const Param& rule, std::string_view value) {
  if (const auto* list = std::get_if<EnumParam>(&rule)) {
    // Enum values are compared byte for byte, case included, with no length bound beyond the
    // listed values.
    return std::find(list->values.begin(), list->values.end(), value) != list->values.end();
  }
  const auto& regex = std::get<RegexParam>(rule);
  if (value.size() > regex.max_length) return false;
  // regexec stops at a NUL, and `$` may match before a final new line in
  // some libraries: neither may let a longer value through.
  if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return false;
  // The pattern is compiled again on each call.
  return Compiled(regex.pattern).matches(std::string(value));
}

std::expected<std::map<std::string, std::string>, std::string> match_params(
    const Recipe& recipe, const strict_json::Json& params) {
  if (!params.is_object()) return std::unexpected("params must be an object ({} for none)");
  std::map<std::string, std::string> out;
  // Names given are checked first, and the message carries only the recipe's count of names, so
  // the agent's unknown name is never echoed.
  for (const auto& [name, value] : params.items()) {
    if (!recipe.params.contains(name)) {
      return std::unexpected("params holds a name this recipe does not take (it takes " +
                             std::to_string(recipe.params.size()) + ")");
    }
  }
  for (const auto& [name, rule] : recipe.params) {
    const auto given = params.find(name);
    if (given == params.end()) return std::unexpected("params." + name + " is missing");
    auto text = strict_json::as_string(*given);
    if (!text) return std::unexpected("params." + name + " must be a string");
    if (!accepts(rule, *text)) {
      return std::unexpected("params." + name + " is not one of the values this recipe allows");
    }
    out.emplace(name, std::move(*text));
  }
  return out;
}

}  // namespace velmorin::recipes
