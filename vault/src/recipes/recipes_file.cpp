/*
 * Reads the owner's recipes file into a RecipesFile and rejects the whole file on the first
 * problem found. load_recipes checks the path with lstat, opens it without following links, checks
 * the opened descriptor again, reads at most the size limit and hands the text to parse_recipes.
 * parse_recipes runs read_file, which walks the top object and calls read_recipe on each element;
 * read_recipe reads every member through small readers that return either a value or a
 * recipes_invalid Problem. Members that others refer to are read first: secrets before every
 * template, params and fds before args, env_exposure before env. Details quote file text only
 * through shown.
 */
#include "recipes/recipes_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "recipes/params.hpp"
#include "recipes/state_files.hpp"
#include "recipes/template.hpp"
#include "velmorin/random_bytes/json_members.hpp"
#include "velmorin/random_bytes/name_chars.hpp"
#include "velmorin/random_bytes/posix_file.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::recipes {

namespace {

using config::Explained;
using config::Members;
using config::Problem;
using strict_json::Json;

// Every failure in this file is built here, so all carry Code::recipes_invalid and only the detail
// differs.
std::unexpected<Problem> invalid(std::string detail) {
  return std::unexpected(Problem{Code::recipes_invalid, std::move(detail)});
}

// Text of the file appears in a detail only as a short name (the file is the
// owner's, but a detail may be shown where the file's other text must not).
std::string shown(std::string_view text) {
  // Only a non-empty run of name characters is quoted, cut to 32 characters: a 40-character id
  // shows as its first 32 between quotes followed by "..."; anything else is replaced by fixed
  // words, so no other file text reaches a detail.
  if (text.empty() || !all_name_chars(text)) return "a value that is not a name";
  std::string out = "\"";
  out += text.substr(0, 32);
  out += '"';
  if (text.size() > 32) out += "...";
  return out;
}

std::unexpected<Problem> wrong_type(const std::string& where, std::string_view expected,
                                    const Json& value) {
  // Joins the place and the expected shape into the configuration's wrong-type wording, then wraps
  // it as recipes_invalid.
  return invalid(config::wrong_type(where + " must be " + std::string(expected), value));
}

// One object of the file read member by member, as the configuration's
// reader does; `where` places it in a detail ("recipes[0]").
Members members(const Json& object, const std::string& where) {
  // The "in " prefix and shown are passed so member-level problems read like the others and quote
  // names the same way.
  return Members(object, "in " + where, Code::recipes_invalid, shown);
}

// Used wherever text becomes an argv element, a path or a pattern, where a NUL byte would cut the
// text short once it is passed on as a C string.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// One line of text a person reads: no control characters.
bool one_line(std::string_view text) {
  // Rejects bytes below 0x20 and 0x7f only; bytes from 0x80 up pass, so UTF-8 text is accepted.
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

Explained<std::string> absolute_path(const Json& value, const std::string& where) {
  auto text = strict_json::as_string(value);
  if (!text) return wrong_type(where, "an absolute path", value);
  // The empty test comes first because front() on an empty string is undefined; a relative path
  // such as "bin/x" fails here.
  if (text->empty() || text->front() != '/') {
    return invalid(where + " must be an absolute path (starting with /)");
  }
  if (has_nul(*text)) return invalid(where + " holds a NUL character (\\u0000)");
  return std::move(*text);
}

Explained<Template> read_template(const Json& value, const std::string& where) {
  auto text = strict_json::as_string(value);
  if (!text) return wrong_type(where, "a template string", value);
  // Syntax errors from parse_template are appended to the place; whether the referenced secrets
  // are declared is checked later by check_references.
  auto tmpl = parse_template(*text);
  if (!tmpl) return invalid(where + " " + tmpl.error());
  return std::move(*tmpl);
}

Explained<Param> read_param(const Json& value, const std::string& where) {
  if (!value.is_object()) {
    return wrong_type(
        where, "an object: {\"enum\": [...]} or {\"regex\": \"^...$\", \"max_length\": N}", value);
  }
  // The presence of "enum" picks the list form; any other object is read as the regex form and so
  // must hold regex and max_length.
  if (value.contains("enum")) {
    Members object = members(value, where);
    const Json* values = object.required("enum");
    // done() is consulted before any member's value is used, so a problem with the members is
    // reported ahead of a bad value.
    if (auto ok = object.done(); !ok) return std::unexpected(std::move(ok.error()));
    if (!values->is_array() || values->empty()) {
      return invalid(where + ".enum must be a non-empty array of strings");
    }
    EnumParam list;
    for (const Json& item : *values) {
      auto text = strict_json::as_string(item);
      if (!text) return wrong_type(where + ".enum[]", "a string", item);
      // Each listed value obeys the same limits as an agent's value would: non-empty, at most
      // max_param_length bytes, no NUL.
      if (text->empty() || text->size() > max_param_length || has_nul(*text)) {
        return invalid(where + ".enum holds an empty value, a NUL or one longer than " +
                       std::to_string(max_param_length) + " bytes");
      }
      list.values.push_back(std::move(*text));
    }
    return list;
  }
  Members object = members(value, where);
  const Json* regex = object.required("regex");
  const Json* max_length = object.required("max_length");
  if (auto ok = object.done(); !ok) return std::unexpected(std::move(ok.error()));
  auto pattern = strict_json::as_string(*regex);
  if (!pattern) return wrong_type(where + ".regex", "a string", *regex);
  // Besides ^ at the front and $ at the end, the character before the final $ must not be a
  // backslash, since "^a\$" ends in a literal dollar rather than an anchor; the shortest accepted
  // pattern is "^$".
  if (pattern->size() < 2 || pattern->front() != '^' || pattern->back() != '$' ||
      (pattern->size() >= 3 && (*pattern)[pattern->size() - 2] == '\\')) {
    return invalid(where + ".regex must be anchored: start with ^ and end with $");
  }
  if (!compiles(*pattern)) {
    return invalid(where + ".regex is not a POSIX extended regular expression");
  }
  // The value must be an integer from 1 to max_param_length; after that upper bound the cast to
  // size_t cannot lose bits.
  auto length = strict_json::as_u64(*max_length);
  if (!length || *length < 1 || *length > max_param_length) {
    return invalid(where + ".max_length must be an integer from 1 to " +
                   std::to_string(max_param_length));
  }
  return RegexParam{std::move(*pattern), static_cast<std::size_t>(*length)};
}

Explained<SecretInput> read_secret(const Json& value, const std::string& where) {
  if (!value.is_object()) return wrong_type(where, "an object {\"label\", \"version\"}", value);
  Members object = members(value, where);
  const Json* label = object.required("label");
  const Json* version = object.required("version");
  if (auto ok = object.done(); !ok) return std::unexpected(std::move(ok.error()));
  auto text = strict_json::as_string(*label);
  if (!text || !is_name(*text, 64)) {
    return invalid(where + ".label must be a label: 1 to 64 letters, digits, _ or -");
  }
  SecretInput input{std::move(*text), std::nullopt};
  // A string version must be exactly "latest" and leaves version empty; a number must be at least
  // 1, so 0 and any non-integer fall to the last branch.
  if (auto word = strict_json::as_string(*version)) {
    if (*word != "latest") return invalid(where + ".version must be a number or \"latest\"");
  } else if (auto number = strict_json::as_u64(*version); number && *number >= 1) {
    input.version = *number;
  } else {
    return invalid(where + ".version must be a number from 1 or \"latest\"");
  }
  return input;
}

// Patterns are compiled here only to validate them; the compiled Allowlist is dropped and the
// strings are kept as text in the OutputRule.
Explained<std::vector<std::string>> read_patterns(const Json& value, const std::string& where) {
  if (!value.is_array() || value.empty()) {
    return invalid(where + " must be a non-empty array of anchored patterns (\"^...$\")");
  }
  // The count limit is checked before any pattern is compiled.
  if (value.size() > max_output_patterns) {
    return invalid(where + " holds more than " + std::to_string(max_output_patterns) + " patterns");
  }
  std::vector<std::string> patterns;
  for (const Json& item : value) {
    auto text = strict_json::as_string(item);
    if (!text) return wrong_type(where + "[]", "a string", item);
    if (has_nul(*text)) return invalid(where + " holds a NUL character (\\u0000)");
    patterns.push_back(std::move(*text));
  }
  auto compiled = Allowlist::compile(patterns);
  if (!compiled) {
    return invalid(where + (compiled.error() == AllowlistFault::not_anchored
                                ? " holds a pattern that is not anchored: each starts with ^ "
                                  "and ends with $"
                                : " holds a pattern that is not a POSIX extended regular "
                                  "expression"));
  }
  return patterns;
}

// The optional `output` key. Patterns belong to `allowlist` alone: under
// `masked` every line passes, so a pattern there would promise a filter that
// is not applied.
Explained<OutputRule> read_output(const Json& value, const std::string& where) {
  if (!value.is_object()) {
    return wrong_type(where, "an object {\"mode\", \"stdout\", \"stderr\"}", value);
  }
  Members object = members(value, where);
  const Json* mode = object.required("mode");
  const Json* out = object.maybe("stdout");
  const Json* err = object.maybe("stderr");
  if (auto ok = object.done(); !ok) return std::unexpected(std::move(ok.error()));
  OutputRule rule;
  auto word = strict_json::as_string(*mode);
  if (word && *word == "status") {
    rule.mode = OutputMode::status;
  } else if (word && *word == "allowlist") {
    rule.mode = OutputMode::allowlist;
  } else if (word && *word == "masked") {
    rule.mode = OutputMode::masked;
  } else {
    return invalid(where + ".mode must be \"status\", \"allowlist\" or \"masked\"");
  }
  // For status and masked, a stdout or stderr member is an error rather than being ignored.
  if (rule.mode != OutputMode::allowlist) {
    if (out != nullptr || err != nullptr) {
      return invalid(where + ".stdout and .stderr are patterns for mode \"allowlist\" only");
    }
    return rule;
  }
  // Allowlist needs at least one stream's patterns; a stream left out keeps an empty pattern list.
  if (out == nullptr && err == nullptr) {
    return invalid(where + " with mode \"allowlist\" needs stdout or stderr patterns");
  }
  if (out != nullptr) {
    auto patterns = read_patterns(*out, where + ".stdout");
    if (!patterns) return std::unexpected(std::move(patterns.error()));
    rule.stdout_patterns = std::move(*patterns);
  }
  if (err != nullptr) {
    auto patterns = read_patterns(*err, where + ".stderr");
    if (!patterns) return std::unexpected(std::move(patterns.error()));
    rule.stderr_patterns = std::move(*patterns);
  }
  return rule;
}

bool is_env_name(std::string_view name) {
  // Adds a rule against a leading digit to is_name's check of up to 128 characters: "9PATH" fails,
  // "PATH_9" passes.
  return !name.empty() && !(name.front() >= '0' && name.front() <= '9') &&
         is_name(name, 128, false);
}

// A whole `{{...}}` argv element: the name inside, or nullopt.
std::optional<std::string_view> whole_reference(std::string_view text) {
  // At least five characters leaves one inside, as in "{{a}}". An inner "{{" or "}}" means several
  // references or stray braces: "{{a}}{{b}}" gives the inside "a}}{{b" and is refused.
  if (text.size() < 5 || !text.starts_with("{{") || !text.ends_with("}}")) return std::nullopt;
  const std::string_view inside = text.substr(2, text.size() - 4);
  if (inside.find("{{") != std::string_view::npos || inside.find("}}") != std::string_view::npos) {
    return std::nullopt;
  }
  return inside;
}

Explained<Arg> read_arg(const Json& value, const std::string& where, const Recipe& recipe) {
  auto text = strict_json::as_string(value);
  if (!text) return wrong_type(where, "a string", value);
  if (has_nul(*text)) return invalid(where + " holds a NUL character (\\u0000)");
  // Text without "{{" is literal even when it holds "}}" or a colon.
  if (text->find("{{") == std::string::npos) return Arg{std::move(*text)};
  const auto inside = whole_reference(*text);
  if (!inside) {
    return invalid(where +
                   " must be literal text (without \"{{\") or exactly {{name}} or {{fd:KEY}}");
  }
  // "{{fd:KEY}}" is tested before the colon rule below, so it is the one reference with a colon
  // that argv accepts; the key must already be in recipe.fds, which read_recipe fills before args.
  if (inside->starts_with("fd:")) {
    const std::string key(inside->substr(3));
    if (!recipe.fds.contains(key)) {
      return invalid(where + " names a file descriptor " + shown(key) + " that fds does not hold");
    }
    return Arg{FdArg{key}};
  }
  // Any other colon marks the NAME:encoding form of a secret reference.
  if (inside->find(':') != std::string_view::npos) {
    return invalid(where +
                   " holds a secret reference; argv is readable by every user, so secrets go "
                   "through stdin or fds");
  }
  const std::string name(*inside);
  // A bare name must be a parameter declared in recipe.params, which is filled before args.
  if (!recipe.params.contains(name)) {
    return invalid(where + " names a parameter " + shown(name) + " that params does not declare");
  }
  return Arg{ParamArg{name}};
}

Explained<void> check_references(const Template& tmpl, const std::string& where,
                                 const Recipe& recipe) {
  // Only Reference pieces are checked, against recipe.secrets, which must already be filled; the
  // first undeclared name ends the check.
  for (const Piece& piece : tmpl.pieces) {
    const auto* reference = std::get_if<Reference>(&piece);
    if (reference != nullptr && !recipe.secrets.contains(reference->secret)) {
      return invalid(where + " refers to " + reference->secret +
                     ", which secrets does not declare");
    }
  }
  return {};
}

// Reads one element of recipes; `index` only builds the place name used in details.
Explained<Recipe> read_recipe(const Json& value, std::size_t index) {
  std::string where = "recipes[" + std::to_string(index) + "]";
  if (!value.is_object()) return wrong_type(where, "an object", value);
  Members object = members(value, where);
  // All members are named, each as required or optional, before done(); their values are read only
  // after done() succeeds.
  const Json* id = object.required("id");
  const Json* description = object.required("description");
  const Json* program = object.required("program");
  const Json* program_sha256 = object.maybe("program_sha256");
  const Json* args = object.required("args");
  const Json* params = object.required("params");
  const Json* secrets = object.required("secrets");
  const Json* stdin_value = object.required("stdin");
  const Json* fds = object.required("fds");
  const Json* env = object.required("env");
  const Json* env_exposure = object.maybe("env_exposure");
  const Json* cwd = object.required("cwd");
  const Json* timeout = object.required("timeout_s");
  const Json* output = object.maybe("output");
  if (auto ok = object.done(); !ok) return std::unexpected(std::move(ok.error()));

  Recipe recipe;
  auto id_text = strict_json::as_string(*id);
  // The id is validated first so the remaining details can name the recipe by it.
  if (!id_text || !is_name(*id_text, max_id_size)) {
    return invalid(where + ".id must be 1 to " + std::to_string(max_id_size) +
                   " letters, digits, _ or -");
  }
  // From here every detail reads like recipes[2] ("deploy").description, with the id passed
  // through shown.
  recipe.id = std::move(*id_text);
  where += " (" + shown(recipe.id) + ")";

  auto about = strict_json::as_string(*description);
  // The description must be one non-empty line of at most max_description_size bytes.
  if (!about || about->empty() || about->size() > max_description_size || !one_line(*about)) {
    return invalid(where + ".description must be one line of 1 to " +
                   std::to_string(max_description_size) + " bytes without control characters");
  }
  recipe.description = std::move(*about);

  auto path = absolute_path(*program, where + ".program");
  if (!path) return std::unexpected(std::move(path.error()));
  recipe.program = std::move(*path);
  // Only the digest's form is checked here: exactly 64 lower-case hex digits, so an upper-case
  // digest is refused rather than folded.
  if (program_sha256 != nullptr) {
    auto digest = strict_json::as_string(*program_sha256);
    if (!digest || digest->size() != 64 || !std::all_of(digest->begin(), digest->end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
      return invalid(where + ".program_sha256 must be 64 lower-case hexadecimal digits");
    }
    recipe.program_sha256 = std::move(*digest);
  }

  if (!params->is_object()) return wrong_type(where + ".params", "an object", *params);
  // Parameter names must pass is_param_name; each rule is stored under its name so read_arg can
  // look it up below.
  for (const auto& [name, rule] : params->items()) {
    if (!is_param_name(name)) {
      return invalid(where + ".params holds " + shown(name) +
                     ", which is not a parameter name (a lower-case letter, then lower-case "
                     "letters, digits and _)");
    }
    auto param = read_param(rule, where + ".params." + name);
    if (!param) return std::unexpected(std::move(param.error()));
    recipe.params.emplace(name, std::move(*param));
  }

  if (!secrets->is_object()) return wrong_type(where + ".secrets", "an object", *secrets);
  // Secrets go before stdin, fds and env because each template's references are checked against
  // this map.
  for (const auto& [name, input] : secrets->items()) {
    if (!is_secret_name(name)) {
      return invalid(where + ".secrets holds " + shown(name) +
                     ", which is not a secret name (an upper-case letter, then upper-case "
                     "letters, digits and _)");
    }
    auto secret = read_secret(input, where + ".secrets." + name);
    if (!secret) return std::unexpected(std::move(secret.error()));
    recipe.secrets.emplace(name, std::move(*secret));
  }

  // stdin must be present but may be null, which leaves stdin_template empty and so means an empty
  // standard input.
  if (!stdin_value->is_null()) {
    auto tmpl = read_template(*stdin_value, where + ".stdin");
    if (!tmpl) return std::unexpected(std::move(tmpl.error()));
    if (auto ok = check_references(*tmpl, where + ".stdin", recipe); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    recipe.stdin_template = std::move(*tmpl);
  }

  if (!fds->is_object()) return wrong_type(where + ".fds", "an object", *fds);
  // Keys must pass is_name with a 64-character limit; each template is stored under its key for
  // read_arg's {{fd:KEY}} lookup.
  for (const auto& [key, text] : fds->items()) {
    if (!is_name(key, 64, false)) {
      return invalid(where + ".fds holds " + shown(key) +
                     ", which is not a key (letters, digits and _)");
    }
    const std::string at = where + ".fds." + key;
    auto tmpl = read_template(text, at);
    if (!tmpl) return std::unexpected(std::move(tmpl.error()));
    if (auto ok = check_references(*tmpl, at, recipe); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    recipe.fds.emplace(key, std::move(*tmpl));
  }

  // Read before env so the loop below can refuse a secret reference when the acknowledgement is
  // absent; any value other than "acknowledged" is refused.
  if (env_exposure != nullptr) {
    auto word = strict_json::as_string(*env_exposure);
    if (!word || *word != "acknowledged") {
      return invalid(where + ".env_exposure must be \"acknowledged\" when given");
    }
    recipe.env_exposure_acknowledged = true;
  }
  if (!env->is_object()) return wrong_type(where + ".env", "an object", *env);
  for (const auto& [name, text] : env->items()) {
    if (!is_env_name(name)) {
      return invalid(where + ".env holds " + shown(name) +
                     ", which is not a variable name (letters, digits and _, not starting "
                     "with a digit)");
    }
    const std::string at = where + ".env." + name;
    auto tmpl = read_template(text, at);
    if (!tmpl) return std::unexpected(std::move(tmpl.error()));
    if (auto ok = check_references(*tmpl, at, recipe); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // A literal piece holding a NUL cannot go into an environment entry, which is a NUL-terminated
    // string; reference pieces are not checked here.
    for (const Piece& piece : tmpl->pieces) {
      const auto* literal = std::get_if<std::string>(&piece);
      if (literal != nullptr && has_nul(*literal)) {
        return invalid(at + " holds a NUL character (\\u0000)");
      }
    }
    if (tmpl->references_secrets() && !recipe.env_exposure_acknowledged) {
      return invalid(at +
                     " refers to a secret, which the same user can read in /proc/<pid>/environ; "
                     "add \"env_exposure\": \"acknowledged\" to allow it");
    }
    recipe.env.emplace(name, std::move(*tmpl));
  }

  // After params and fds, which the elements name.
  if (!args->is_array()) return wrong_type(where + ".args", "an array of strings", *args);
  // The element count is checked before any element is read.
  if (args->size() > max_args) {
    return invalid(where + ".args holds more than " + std::to_string(max_args) + " elements");
  }
  for (std::size_t i = 0; i < args->size(); ++i) {
    // Each element's place carries its index, as in args[3], so a detail points at the exact
    // element.
    auto arg = read_arg((*args)[i], where + ".args[" + std::to_string(i) + "]", recipe);
    if (!arg) return std::unexpected(std::move(arg.error()));
    recipe.args.push_back(std::move(*arg));
  }

  auto dir = absolute_path(*cwd, where + ".cwd");
  if (!dir) return std::unexpected(std::move(dir.error()));
  recipe.cwd = std::move(*dir);

  // The timeout must be a whole number of seconds from 1 to max_timeout_s; after that bound the
  // cast to unsigned is exact.
  auto seconds = strict_json::as_u64(*timeout);
  if (!seconds || *seconds < 1 || *seconds > max_timeout_s) {
    return invalid(where + ".timeout_s must be an integer from 1 to " +
                   std::to_string(max_timeout_s));
  }
  recipe.timeout_s = static_cast<unsigned>(*seconds);

  // Without output, the rule keeps its default: mode status and no patterns.
  if (output != nullptr) {
    auto rule = read_output(*output, where + ".output");
    if (!rule) return std::unexpected(std::move(rule.error()));
    recipe.output = std::move(*rule);
  }

  // nlohmann's objects keep their keys sorted and dump() writes no spaces:
  // the canonical form, whatever the file's layout and its other recipes.
  recipe.canonical = value.dump();
  // The hash covers exactly the canonical text, so changing any member value of this recipe
  // changes it.
  recipe.canonical_sha256 = crypto::sha256(std::string_view(recipe.canonical));
  return recipe;
}

// Parses the text, requires a top object holding recipes as an array, caps it at max_recipes and
// reads each element in order, returning the first problem found.
Explained<RecipesFile> read_file(std::string_view text) {
  auto doc = strict_json::parse_explained(text);
  if (!doc) return invalid(config::not_json(doc.error(), shown(doc.error().name)));
  if (!doc->is_object())
    return wrong_type("the file", "one JSON object {\"recipes\": [...]}", *doc);
  Members top = members(*doc, "the top level");
  const Json* list = top.required("recipes");
  if (auto ok = top.done(); !ok) return std::unexpected(std::move(ok.error()));
  if (!list->is_array()) return wrong_type("recipes", "an array", *list);
  if (list->size() > max_recipes) {
    return invalid("the file holds more than " + std::to_string(max_recipes) + " recipes");
  }
  RecipesFile file;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto recipe = read_recipe((*list)[i], i);
    if (!recipe) return std::unexpected(std::move(recipe.error()));
    // A repeated id is found by searching the recipes accepted so far: ids a, b, a fail at
    // recipes[2]; the linear search is bounded by max_recipes.
    if (file.find(recipe->id) != nullptr) {
      return invalid("recipes[" + std::to_string(i) + "] repeats the id " + shown(recipe->id) +
                     "; each id is used once");
    }
    file.recipes.push_back(std::move(*recipe));
  }
  return file;
}

// Turns an errno value into the system's text for it.
std::string system_words(int error) { return std::generic_category().message(error); }

// Applied twice by load_recipes, to the path's lstat result and to the opened descriptor's fstat
// result, so both must pass the same rules.
Explained<void> check_status(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return invalid("is a symbolic link, which the vault does not follow");
  if (!S_ISREG(st.st_mode)) return invalid("is not a regular file");
  // A negative st_size is refused before the cast, which would otherwise turn it into a huge
  // unsigned value.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_file_size) {
    return invalid("is " + std::to_string(st.st_size) + " bytes; at most " +
                   std::to_string(max_file_size) + " are allowed");
  }
  // The owner must be the effective user; a file owned by root is refused too unless the process
  // runs as root.
  if (st.st_uid != ::geteuid()) {
    return invalid("is owned by user " + std::to_string(st.st_uid) + ", not by you (" +
                   std::to_string(::geteuid()) + ")");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Eight bytes hold the four octal digits of st_mode & 07777 and the terminating NUL: mode 0664
    // gives "(mode 0664)".
    std::array<char, 8> mode{};
    std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return invalid(std::string("is writable by group or others (mode ") + mode.data() + ")");
  }
  return {};
}

}  // namespace

// Linear search returning the first match; read_file keeps ids unique, so it is the only one.
const Recipe* RecipesFile::find(std::string_view id) const {
  for (const Recipe& recipe : recipes) {
    if (recipe.id == id) return &recipe;
  }
  return nullptr;
}

Explained<RecipesFile> parse_recipes(std::string_view text) {
  // Any exception thrown while parsing, such as std::bad_alloc, is reported as running out of
  // memory instead of escaping.
  try {
    return read_file(text);
  } catch (...) {
    return invalid("out of memory");
  }
}

Explained<RecipesFile> load_recipes(const std::filesystem::path& path) {
  struct stat named {};
  // lstat inspects the path itself, so a symbolic link is reported by check_status instead of
  // being followed.
  if (::lstat(path.c_str(), &named) != 0) {
    // errno is saved at once because building the message can make calls that change it.
    const int error = errno;
    return invalid(error == ENOENT ? std::string("the file does not exist")
                                   : "cannot be examined (" + system_words(error) + ")");
  }
  if (auto ok = check_status(named); !ok) return std::unexpected(std::move(ok.error()));
  // O_NOFOLLOW makes open fail with ELOOP if the last component became a link after lstat;
  // O_NONBLOCK keeps open from blocking if a FIFO was put in its place, which the fstat check then
  // refuses.
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    const int error = errno;
    if (error == ELOOP) return invalid("is a symbolic link, which the vault does not follow");
    return invalid("cannot be read (" + system_words(error) + ")");
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return invalid("cannot be examined (" + system_words(errno) + ")");
  }
  // Checking the opened descriptor again covers a file replaced between lstat and open: only the
  // opened file's status decides what is read.
  if (auto ok = check_status(opened); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<std::string> text;
  try {
    // read_capped gets the size from fstat and the cap; its result is checked below for failure
    // and for a length past the cap.
    text = read_capped(fd.get(), opened.st_size, max_file_size);
  } catch (...) {
    return invalid("out of memory");
  }
  if (!text) return invalid("cannot be read (" + system_words(errno) + ")");
  // Text longer than max_file_size means the file grew after fstat, so it is refused rather than
  // cut short.
  if (text->size() > max_file_size) {
    return invalid("grew past " + std::to_string(max_file_size) + " bytes while it was read");
  }
  // The read text goes through parse_recipes, so exceptions while parsing are caught the same way
  // as for direct callers.
  return parse_recipes(*text);
}

}  // namespace velmorin::recipes
