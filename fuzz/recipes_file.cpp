// Recipes file bytes: the reader must never crash or throw; a refusal is
// recipes_invalid with a one-line printable reason; an accepted file holds
// only what the runner may rely on: unique ids, whole-element argv
// references to declared parameters and file descriptors, no secret in argv,
// template references to declared secrets only, an environment that holds a
// secret only when acknowledged, anchored compiling patterns, a timeout in
// range, output patterns only under allowlist (and there compiling), and a
// canonical form that reads back as the same recipe.

#include <algorithm>
#include <set>
#include <string>

#include "fuzz_check.hpp"
#include "recipes/params.hpp"
#include "recipes/recipes_file.hpp"
#include "velmorin/sealed_core/crypto.hpp"

namespace {

using namespace velmorin::recipes;

void check_template(const Template& tmpl, const Recipe& recipe) {
  for (const Piece& piece : tmpl.pieces) {
    if (const auto* reference = std::get_if<Reference>(&piece)) {
      FUZZ_CHECK(recipe.secrets.contains(reference->secret));
    } else {
      FUZZ_CHECK(std::get<std::string>(piece).find("{{") == std::string::npos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmorin::fuzz::text(data, size);
  const auto file = parse_recipes(text);
  if (!file) {
    FUZZ_CHECK(file.error().code == velmorin::Code::recipes_invalid);
    const std::string& detail = file.error().detail;
    FUZZ_CHECK(!detail.empty());
    FUZZ_CHECK(
        std::all_of(detail.begin(), detail.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
    return 0;
  }
  FUZZ_CHECK(file->recipes.size() <= max_recipes);
  std::set<std::string> ids;
  for (const Recipe& recipe : file->recipes) {
    FUZZ_CHECK(ids.insert(recipe.id).second);
    FUZZ_CHECK(!recipe.program.empty() && recipe.program.front() == '/');
    FUZZ_CHECK(recipe.timeout_s >= 1 && recipe.timeout_s <= max_timeout_s);
    for (const Arg& arg : recipe.args) {
      if (const auto* literal = std::get_if<std::string>(&arg)) {
        FUZZ_CHECK(literal->find("{{") == std::string::npos);
      } else if (const auto* param = std::get_if<ParamArg>(&arg)) {
        FUZZ_CHECK(recipe.params.contains(param->name));
      } else {
        FUZZ_CHECK(recipe.fds.contains(std::get<FdArg>(arg).key));
      }
    }
    for (const auto& [name, rule] : recipe.params) {
      if (const auto* regex = std::get_if<RegexParam>(&rule)) {
        FUZZ_CHECK(regex->pattern.front() == '^' && regex->pattern.back() == '$');
        FUZZ_CHECK(compiles(regex->pattern));
        FUZZ_CHECK(!accepts(rule, std::string(regex->max_length + 1, 'a')));
      }
    }
    if (recipe.stdin_template) check_template(*recipe.stdin_template, recipe);
    for (const auto& [key, tmpl] : recipe.fds) check_template(tmpl, recipe);
    for (const auto& [name, tmpl] : recipe.env) {
      check_template(tmpl, recipe);
      if (tmpl.references_secrets()) FUZZ_CHECK(recipe.env_exposure_acknowledged);
    }
    const OutputRule& output = recipe.output;
    if (output.mode != OutputMode::allowlist) {
      FUZZ_CHECK(output.stdout_patterns.empty() && output.stderr_patterns.empty());
    } else {
      FUZZ_CHECK(!output.stdout_patterns.empty() || !output.stderr_patterns.empty());
      for (const auto* patterns : {&output.stdout_patterns, &output.stderr_patterns}) {
        FUZZ_CHECK(patterns->size() <= max_output_patterns);
        FUZZ_CHECK(Allowlist::compile(*patterns).has_value());
      }
    }
    FUZZ_CHECK(recipe.canonical_sha256 ==
               velmorin::crypto::sha256(std::string_view(recipe.canonical)));
    const auto again = parse_recipes("{\"recipes\":[" + recipe.canonical + "]}");
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->recipes.size() == 1 && again->recipes[0] == recipe);
  }
  return 0;
}
