// The recipes file's reader and validator, the parameter rules and the
// template rendering: what a hand-written file may say, and what an agent's
// parameters can never do to the argv the owner approved.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "recipes/params.hpp"
#include "recipes/recipes_file.hpp"
#include "recipes/template.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::recipes {
namespace {

using Json = strict_json::Json;

// A recipe that uses every field: literal args, a parameter and an fd reference in argv, an enum
// and a regex parameter, one secret at "latest" and one pinned, stdin and fd templates, env, cwd
// and timeout. Most tests edit a copy of it so that exactly one field is wrong.
Json sample_recipe() {
  return Json::parse(R"({
    "id": "set-app-password",
    "description": "Set the app role's password in the local database",
    "program": "/usr/lib/postgresql/15/bin/psql",
    "args": ["-h", "localhost", "-d", "{{db}}", "-v", "ON_ERROR_STOP=1", "-f", "{{fd:SQL}}"],
    "params": {"db": {"enum": ["app", "staging"]}, "user": {"regex": "^[a-z][a-z0-9_]*$", "max_length": 16}},
    "secrets": {"PW": {"label": "agent-db", "version": "latest"}, "OLD": {"label": "agent-old", "version": 3}},
    "stdin": "{{PW:raw}}",
    "fds": {"SQL": "ALTER ROLE app PASSWORD '{{PW:hex}}';\n"},
    "env": {"PGPASSFILE": "/home/me/.pgpass"},
    "cwd": "/",
    "timeout_s": 30
  })");
}

// Wraps a single recipe in the top-level {"recipes": [...]} object and dumps it indented by two,
// giving the file text parse_recipes reads.
std::string file_of(const Json& recipe) { return Json{{"recipes", Json::array({recipe})}}.dump(2); }

TEST(RecipesFile, ReadsEveryField) {
  auto file = parse_recipes(file_of(sample_recipe()));
  ASSERT_TRUE(file) << file.error().detail;
  ASSERT_EQ(file->recipes.size(), 1u);
  const Recipe& r = file->recipes[0];
  EXPECT_EQ(r.id, "set-app-password");
  EXPECT_EQ(r.program, "/usr/lib/postgresql/15/bin/psql");
  ASSERT_EQ(r.args.size(), 8u);
  // Args read as a variant: literal strings stay strings, "{{db}}" becomes a ParamArg and
  // "{{fd:SQL}}" becomes an FdArg naming a key of fds.
  EXPECT_EQ(r.args[0], Arg{std::string("-h")});
  EXPECT_EQ(r.args[3], Arg{ParamArg{"db"}});
  EXPECT_EQ(r.args[7], Arg{FdArg{"SQL"}});
  // "latest" reads as no version (nullopt), and a number reads as that pinned version.
  EXPECT_EQ(r.secrets.at("PW"), (SecretInput{"agent-db", std::nullopt}));
  EXPECT_EQ(r.secrets.at("OLD"), (SecretInput{"agent-old", 3}));
  ASSERT_TRUE(r.stdin_template);
  // A template splits, in text order, into literal pieces and References that carry the secret
  // name and encoding.
  EXPECT_EQ(r.fds.at("SQL").pieces,
            (std::vector<Piece>{std::string("ALTER ROLE app PASSWORD '"),
                                Reference{"PW", Encoding::hex}, std::string("';\n")}));
  // The sample has no env_exposure key, so the flag stays false.
  EXPECT_FALSE(r.env_exposure_acknowledged);
  EXPECT_EQ(r.timeout_s, 30u);
  EXPECT_EQ(r.output, OutputRule{});  // absent: status only
  // find returns a pointer into recipes, or nullptr for an unknown id.
  EXPECT_EQ(file->find("set-app-password"), &file->recipes[0]);
  EXPECT_EQ(file->find("other"), nullptr);
}

// The canonical form ignores layout, key order and the other recipes, and
// changes with any value.
TEST(RecipesFile, CanonicalFormAndItsHash) {
  const Json recipe = sample_recipe();
  const auto alone = parse_recipes(Json{{"recipes", Json::array({recipe})}}.dump());
  Json other = recipe;
  other["id"] = "another";
  // The same recipe placed second in the array, after a differently named copy, and indented by
  // four; its canonical text and hash must still equal the compact single-recipe ones.
  const auto spaced = parse_recipes(Json{{"recipes", Json::array({other, recipe})}}.dump(4));
  ASSERT_TRUE(alone && spaced);
  EXPECT_EQ(alone->recipes[0].canonical, spaced->recipes[1].canonical);
  EXPECT_EQ(alone->recipes[0].canonical_sha256, spaced->recipes[1].canonical_sha256);
  // The canonical text begins with the args key and has no whitespace, even though the file lists
  // id first, so key order in the file does not carry over.
  EXPECT_TRUE(alone->recipes[0].canonical.starts_with(R"({"args":["-h","localhost")"));
  // Each edit changes exactly one value: an argument, the timeout, a template encoding, a pinned
  // secret version or the output rule. Every one of them must produce a different hash.
  for (const auto& edit : std::vector<std::function<void(Json&)>>{
           [](Json& r) { r["args"][1] = "127.0.0.1"; },
           [](Json& r) { r["timeout_s"] = 31; },
           [](Json& r) { r["fds"]["SQL"] = "ALTER ROLE app PASSWORD '{{PW:base64}}';\n"; },
           [](Json& r) { r["secrets"]["PW"]["version"] = 2; },
           [](Json& r) { r["output"] = Json{{"mode", "masked"}}; },
           [](Json& r) { r["output"] = Json{{"mode", "allowlist"}, {"stdout", {"^ALTER ROLE$"}}}; },
       }) {
    Json changed = recipe;
    edit(changed);
    const auto file = parse_recipes(file_of(changed));
    ASSERT_TRUE(file) << file.error().detail;
    EXPECT_NE(file->recipes[0].canonical_sha256, alone->recipes[0].canonical_sha256);
  }
}

// Each mistake is recipes_invalid, with a sentence naming it.
TEST(RecipesFile, RefusalsNameTheCause) {
  // The prefix most details start with: the recipe's index and its id in quotes. The first cases
  // show that errors about missing or unknown keys and the id itself name only the index.
  const std::string at = "recipes[0] (\"set-app-password\")";
  const struct {
    std::function<void(Json&)> edit;
    std::string detail;
  } cases[] = {
      {[](Json& r) { r.erase("cwd"); }, "missing key \"cwd\" in recipes[0]"},
      {[](Json& r) { r["extra"] = 1; },
       "unknown key \"extra\" in recipes[0] (the keys are id, "
       "description, program, program_sha256, args, params, "
       "secrets, stdin, fds, env, env_exposure, cwd, timeout_s and output)"},
      {[](Json& r) { r["id"] = "bad id"; },
       "recipes[0].id must be 1 to 64 letters, digits, _ or -"},
      {[](Json& r) { r["description"] = "two\nlines"; },
       at + ".description must be one line of 1 to 200 bytes without control characters"},
      {[](Json& r) { r["program"] = "psql"; },
       at + ".program must be an absolute path (starting with /)"},
      {[](Json& r) { r["program_sha256"] = "ABC"; },
       at + ".program_sha256 must be 64 lower-case hexadecimal digits"},
      {[](Json& r) { r["args"][3] = "{{PW:raw}}"; },
       at + ".args[3] holds a secret reference; argv is readable by every user, so secrets go "
            "through stdin or fds"},
      {[](Json& r) { r["args"][3] = "--db={{db}}"; },
       at + ".args[3] must be literal text (without \"{{\") or exactly {{name}} or {{fd:KEY}}"},
      {[](Json& r) { r["args"][3] = "{{nope}}"; },
       at + ".args[3] names a parameter \"nope\" that params does not declare"},
      {[](Json& r) { r["args"][7] = "{{fd:KEY}}"; },
       at + ".args[7] names a file descriptor \"KEY\" that fds does not hold"},
      {[](Json& r) { r["params"]["DB"] = r["params"]["db"]; },
       at + ".params holds \"DB\", which is not a parameter name (a lower-case letter, then "
            "lower-case letters, digits and _)"},
      {[](Json& r) { r["params"]["user"]["regex"] = "[a-z]+"; },
       at + ".params.user.regex must be anchored: start with ^ and end with $"},
      {[](Json& r) { r["params"]["user"]["regex"] = "^[a-z+$"; },
       at + ".params.user.regex is not a POSIX extended regular expression"},
      {[](Json& r) { r["params"]["user"]["max_length"] = 0; },
       at + ".params.user.max_length must be an integer from 1 to 4096"},
      {[](Json& r) { r["params"]["db"]["enum"] = Json::array(); },
       at + ".params.db.enum must be a non-empty array of strings"},
      {[](Json& r) { r["secrets"]["pw"] = r["secrets"]["PW"]; },
       at + ".secrets holds \"pw\", which is not a secret name (an upper-case letter, then "
            "upper-case letters, digits and _)"},
      {[](Json& r) { r["secrets"]["PW"]["version"] = "newest"; },
       at + ".secrets.PW.version must be a number or \"latest\""},
      {[](Json& r) { r["secrets"]["PW"]["version"] = 0; },
       at + ".secrets.PW.version must be a number from 1 or \"latest\""},
      {[](Json& r) { r["stdin"] = "a {{ b"; },
       at + ".stdin holds \"{{\" that does not start a {{NAME:encoding}} reference (a template "
            "cannot hold a literal \"{{\")"},
      {[](Json& r) { r["stdin"] = "{{PW:rot13}}"; },
       at + ".stdin holds a reference to PW whose encoding is not raw, hex, base64, base64url or "
            "base32"},
      {[](Json& r) { r["fds"]["SQL"] = "{{NOPE:hex}}"; },
       at + ".fds.SQL refers to NOPE, which secrets does not declare"},
      {[](Json& r) { r["env"]["PGPASSWORD"] = "{{PW:raw}}"; },
       at + ".env.PGPASSWORD refers to a secret, which the same user can read in "
            "/proc/<pid>/environ; add \"env_exposure\": \"acknowledged\" to allow it"},
      {[](Json& r) { r["env_exposure"] = "yes"; },
       at + ".env_exposure must be \"acknowledged\" when given"},
      {[](Json& r) { r["timeout_s"] = 3601; }, at + ".timeout_s must be an integer from 1 to 3600"},
      {[](Json& r) { r["timeout_s"] = 0; }, at + ".timeout_s must be an integer from 1 to 3600"},
      {[](Json& r) { r["stdin"] = 5; }, at + ".stdin must be a template string, not a number"},
      {[](Json& r) { r["output"] = "masked"; },
       at + ".output must be an object {\"mode\", \"stdout\", \"stderr\"}, not a string"},
      {[](Json& r) { r["output"] = Json::object(); }, "missing key \"mode\" in " + at + ".output"},
      {[](Json& r) { r["output"] = Json{{"mode", "masked"}, {"lines", 5}}; },
       "unknown key \"lines\" in " + at + ".output (the keys are mode, stdout and stderr)"},
      {[](Json& r) { r["output"] = Json{{"mode", "all"}}; },
       at + ".output.mode must be \"status\", \"allowlist\" or \"masked\""},
      {[](Json& r) { r["output"] = Json{{"mode", "masked"}, {"stdout", {"^x$"}}}; },
       at + ".output.stdout and .stderr are patterns for mode \"allowlist\" only"},
      {[](Json& r) { r["output"] = Json{{"mode", "status"}, {"stderr", {"^x$"}}}; },
       at + ".output.stdout and .stderr are patterns for mode \"allowlist\" only"},
      {[](Json& r) { r["output"] = Json{{"mode", "allowlist"}}; },
       at + ".output with mode \"allowlist\" needs stdout or stderr patterns"},
      {[](Json& r) { r["output"] = Json{{"mode", "allowlist"}, {"stdout", Json::array()}}; },
       at + ".output.stdout must be a non-empty array of anchored patterns (\"^...$\")"},
      {[](Json& r) { r["output"] = Json{{"mode", "allowlist"}, {"stdout", "^x$"}}; },
       at + ".output.stdout must be a non-empty array of anchored patterns (\"^...$\")"},
      {[](Json& r) { r["output"] = Json{{"mode", "allowlist"}, {"stderr", {"^x$", 1}}}; },
       at + ".output.stderr[] must be a string, not a number"},
      {[](Json& r) { r["output"] = Json{{"mode", "allowlist"}, {"stdout", {"^ok$", "ALTER"}}}; },
       at + ".output.stdout holds a pattern that is not anchored: each starts with ^ and ends "
            "with $"},
      {[](Json& r) { r["output"] = Json{{"mode", "allowlist"}, {"stdout", {"^ok\\$"}}}; },
       at + ".output.stdout holds a pattern that is not anchored: each starts with ^ and ends "
            "with $"},
      {[](Json& r) { r["output"] = Json{{"mode", "allowlist"}, {"stderr", {"^(ok$"}}}; },
       at + ".output.stderr holds a pattern that is not a POSIX extended regular expression"},
      {[](Json& r) {
         // Built with an explicit length of 5 so the NUL inside the pattern is kept instead of
         // ending the literal.
         r["output"] = Json{{"mode", "allowlist"}, {"stdout", {std::string("^a\0b$", 5)}}};
       },
       at + ".output.stdout holds a NUL character (\\u0000)"},
      {[](Json& r) {
         // 65 copies of a valid anchored pattern, one past the limit of 64 that the detail names.
         r["output"] = Json{{"mode", "allowlist"},
                            {"stdout", Json(std::vector<std::string>(65, "^x$"))}};
       },
       at + ".output.stdout holds more than 64 patterns"},
  };
  // Every edit must fail as recipes_invalid with exactly the listed sentence, so rewording a
  // message means changing this table too.
  for (const auto& c : cases) {
    Json recipe = sample_recipe();
    c.edit(recipe);
    const auto file = parse_recipes(file_of(recipe));
    ASSERT_FALSE(file) << recipe.dump();
    EXPECT_EQ(file.error().code, Code::recipes_invalid);
    EXPECT_EQ(file.error().detail, c.detail) << recipe.dump();
  }
  // Errors about the file as a whole rather than one recipe: wrong top-level type, missing,
  // unknown or repeated keys, broken JSON syntax, and an id used twice.
  const std::pair<std::string, std::string> whole[] = {
      {"[]", "the file must be one JSON object {\"recipes\": [...]}, not an array"},
      {"{}", "missing key \"recipes\" in the top level"},
      {R"({"recipes":[],"x":1})", "unknown key \"x\" in the top level (the keys are recipes)"},
      {R"({"recipes":[],"recipes":[]})",
       "repeated key \"recipes\" (each key may appear once per object)"},
      {"{",
       "JSON syntax error at line 1, column 2: syntax error while parsing object key - "
       "unexpected end of input; expected string literal"},
      {"{\"recipes\":[" + sample_recipe().dump() + "," + sample_recipe().dump() + "]}",
       "recipes[1] repeats the id \"set-app-password\"; each id is used once"},
  };
  for (const auto& [text, detail] : whole) {
    const auto file = parse_recipes(text);
    ASSERT_FALSE(file) << text;
    EXPECT_EQ(file.error().detail, detail);
  }
  // Acknowledged, a secret may reach the environment.
  Json acknowledged = sample_recipe();
  // The same secret reference in env that the table above refuses is accepted once env_exposure is
  // "acknowledged".
  acknowledged["env"]["PGPASSWORD"] = "{{PW:raw}}";
  acknowledged["env_exposure"] = "acknowledged";
  EXPECT_TRUE(parse_recipes(file_of(acknowledged)));
}

// Each mode reads back as written; a stream without patterns passes nothing.
TEST(RecipesFile, ReadsTheOutputRule) {
  const struct {
    Json output;
    OutputRule rule;
  } cases[] = {
      {Json{{"mode", "status"}}, OutputRule{}},
      {Json{{"mode", "masked"}}, OutputRule{OutputMode::masked, {}, {}}},
      {Json{{"mode", "allowlist"}, {"stdout", {"^ALTER ROLE$", "^HTTP/1\\.1 [0-9]+ .*$"}}},
       OutputRule{OutputMode::allowlist, {"^ALTER ROLE$", "^HTTP/1\\.1 [0-9]+ .*$"}, {}}},
      {Json{{"mode", "allowlist"}, {"stderr", {"^psql: error: .*$"}}},
       OutputRule{OutputMode::allowlist, {}, {"^psql: error: .*$"}}},
  };
  // The stderr-only allowlist case expects an empty stdout list, so that stream passes nothing.
  for (const auto& c : cases) {
    Json recipe = sample_recipe();
    recipe["output"] = c.output;
    const auto file = parse_recipes(file_of(recipe));
    ASSERT_TRUE(file) << file.error().detail;
    EXPECT_EQ(file->recipes[0].output, c.rule) << c.output.dump();
    // The output object must also appear verbatim in the canonical text, which makes the rule part
    // of the canonical hash.
    EXPECT_NE(file->recipes[0].canonical.find("\"output\":" + c.output.dump()), std::string::npos);
  }
}

// Hostile values for the parameters: nothing outside the rule passes, so
// no value can add an option, a second argument or a shell construct.
TEST(RecipeParams, HostileValuesAreRefused) {
  const auto file = parse_recipes(file_of(sample_recipe()));
  ASSERT_TRUE(file);
  const Recipe& recipe = file->recipes[0];
  // Builds params with both declared names, so each hostile case varies only one value.
  const auto with = [](std::string db, std::string user) {
    return Json{{"db", std::move(db)}, {"user", std::move(user)}};
  };
  // db must be one of the enum values, and user must match ^[a-z][a-z0-9_]*$ within 16 bytes.
  EXPECT_TRUE(match_params(recipe, with("app", "alice")));
  // On success, match_params returns the accepted values by name.
  EXPECT_EQ(match_params(recipe, with("staging", "a_1"))->at("db"), "staging");
  // Covers whitespace, option-like text, shell metacharacters, newlines, an embedded NUL, a
  // 17-byte name (one past max_length 16), an empty value, wrong case, a missing or extra key, a
  // non-string value and a non-object.
  const Json hostile[] = {
      with("app ", "alice"),
      with("app staging", "alice"),
      with("--host=evil", "alice"),
      with("app;id", "alice"),
      with("app\nstaging", "alice"),
      with("$(id)", "alice"),
      with("app", "alice bob"),
      with("app", "--help"),
      with("app", "al;ice"),
      with("app", "alice\n"),
      with("app", "alice\nbob"),
      with("app", "`id`"),
      with("app", "$(reboot)"),
      with("app", std::string(17, 'a')),
      with("app", ""),
      with("app", std::string("al\0ice", 6)),
      with("APP", "alice"),
      Json{{"db", "app"}},
      Json{{"db", "app"}, {"user", "alice"}, {"host", "x"}},
      Json{{"db", 1}, {"user", "alice"}},
      Json::array(),
  };
  for (const Json& params : hostile) {
    EXPECT_FALSE(match_params(recipe, params)) << params.dump();
  }
  // The refusal names the declared parameter, never the agent's text.
  EXPECT_EQ(match_params(recipe, with("$(id)", "alice")).error(),
            "params.db is not one of the values this recipe allows");
  // With three keys against two declared, the refusal gives the declared count and does not echo
  // the unknown key.
  EXPECT_EQ(match_params(recipe, Json{{"db", "app"}, {"user", "a"}, {"evil value", "x"}}).error(),
            "params holds a name this recipe does not take (it takes 2)");
}

TEST(RecipeTemplates, RenderEachEncoding) {
  SecretValues values;
  // copy_of is given an explicit length of 4, so the zero byte inside the value is kept.
  values.emplace("K", SecretBuffer::copy_of(std::string_view("\xfb\xff\x00\x41", 4)));
  const struct {
    std::string text;
    std::string rendered;
  } cases[] = {
      {"{{K:hex}}", "fbff0041"},
      {"{{K:base64}}", "+/8AQQ=="},
      {"{{K:base64url}}", "-_8AQQ"},
      {"{{K:base32}}", "7P7QAQI"},
      {"a{{K:raw}}b", std::string("a\xfb\xff\x00\x41"
                                  "b",
                                  6)},
      {"}} {K:hex} x", "}} {K:hex} x"},
      {"", ""},
  };
  // The expected outputs show that base64 keeps '=' padding while base64url and base32 drop it,
  // and that raw inserts the bytes unchanged, the zero byte included. Lone "}}" and single braces
  // pass through as literal text.
  for (const auto& c : cases) {
    auto tmpl = parse_template(c.text);
    ASSERT_TRUE(tmpl) << c.text;
    EXPECT_EQ(render(*tmpl, values).view(), c.rendered) << c.text;
  }
  // Refused: a bare or unclosed "{{", a reference without an encoding, a lower-case name, an
  // upper-case encoding, and a stray "{{" after a valid reference.
  for (const char* bad : {"{{", "{{K}}", "{{K:hex", "{{k:hex}}", "{{K:HEX}}", "{ {{K:hex}} {{"}) {
    EXPECT_FALSE(parse_template(bad)) << bad;
  }
}

// The file checks the configuration's loader makes.
TEST(RecipesFile, FileChecks) {
  // Named with the process id so that concurrent test processes do not share the directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("recipes-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "recipes.json";
  std::ofstream(path) << file_of(sample_recipe());
  ::chmod(path.c_str(), 0600);
  // Mode 0600 loads. 0620 is refused for its group write bit, while 0604 loads, so read access for
  // others is allowed and only write access by group or others is refused.
  EXPECT_TRUE(load_recipes(path));
  ::chmod(path.c_str(), 0620);
  EXPECT_EQ(load_recipes(path).error().detail, "is writable by group or others (mode 0620)");
  ::chmod(path.c_str(), 0604);
  EXPECT_TRUE(load_recipes(path));
  // A symlink to that accepted file is still refused, because load_recipes does not follow links.
  std::filesystem::create_symlink(path, dir / "link.json");
  EXPECT_EQ(load_recipes(dir / "link.json").error().detail,
            "is a symbolic link, which the vault does not follow");
  EXPECT_EQ(load_recipes(dir / "none.json").error().detail, "the file does not exist");
  // The directory itself is passed as the path and is refused as not a regular file.
  EXPECT_EQ(load_recipes(dir).error().detail, "is not a regular file");
  // One byte over max_file_size fails as recipes_invalid; only the code is checked, not the
  // detail.
  std::ofstream(dir / "big.json") << std::string(max_file_size + 1, ' ');
  EXPECT_EQ(load_recipes(dir / "big.json").error().code, Code::recipes_invalid);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmorin::recipes
