/*
 * Tests the configuration reader. Config::parse and parse_with_detail turn JSON text into a Config
 * or a refusal. validate and validate_with_detail check a Config built in memory. Config::load
 * reads a file only after checking its type, size, owner and permissions. Most tests start from
 * local_config() or remote_config(), edit the JSON and compare outcomes by code word, so a failure
 * prints readable names. The detail tests also fix the exact refusal sentences and show that the
 * first failing check decides, while the ConfigFile fixture gives each file test its own scratch
 * directory.
 */
#include "velmorin/random_bytes/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmorin/test_support/config_mutations.hpp"
#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::config {
namespace {

using Json = nlohmann::ordered_json;

// A valid, non-zero 32-byte value in text form, and variations of it.
const std::string key_a = "B" + std::string(42, 'A');
// A second valid value, used as a firmware digest; tests that change its last character expect it
// to be refused as a digest.
const std::string key_b = "_" + std::string(41, 'A') + "E";
// Used as the all-zero value. As a pin's public_key it is refused with invalid_pin. remote_config
// lists it among the firmware digests, and those configurations are accepted.
const std::string zero_key(43, 'A');

// The smallest accepted configuration: four top-level keys and no remote section, which local_only
// does not need.
Json local_config() {
  return Json{{"state_dir", "/var/lib/velmorin"},
              {"store", {{"backend", "linux_secret_service"}}},
              {"label_prefix", "agent_"},
              {"mode", "local_only"}};
}

// Switches to remote_required, which fails with remote_not_configured unless a remote section is
// present. The url is builtin_endpoint() exactly, because a trailing slash or a change of letter
// case is refused. There is one pin carrying two digests.
Json remote_config() {
  Json c = local_config();
  c["mode"] = "remote_required";
  c["remote"] = {{"url", std::string(builtin_endpoint())},
                 {"api_key_env", "VELMORIN_API_KEY"},
                 {"pins", {{{"public_key", key_a}, {"firmware_digests", {key_b, zero_key}}}}}};
  return c;
}

// Drops the parsed Config so a table can compare only success or the refusal code.
Status parse_status(const std::string& text) {
  auto r = Config::parse(text);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Turns a Status into "ok" or the code's word, so a failed EXPECT_EQ shows two words instead of
// two opaque values.
std::string describe(const Status& s) {
  return s ? std::string("ok") : std::string(code_word(s.error()));
}

TEST(ConfigParse, ReadsEveryField) {
  // Parses compact output first; the second half below uses indented output and a different key
  // order.
  auto c = Config::parse(remote_config().dump());
  ASSERT_TRUE(c) << code_word(c.error());
  EXPECT_EQ(c->state_dir, "/var/lib/velmorin");
  EXPECT_EQ(c->store, Store{LinuxSecretService{}});
  EXPECT_EQ(c->label_prefix, "agent_");
  EXPECT_EQ(c->mode, Mode::remote_required);
  ASSERT_TRUE(c->remote);
  EXPECT_EQ(c->remote->url, builtin_endpoint());
  EXPECT_EQ(c->remote->api_key_env, "VELMORIN_API_KEY");
  ASSERT_EQ(c->remote->pins.size(), 1u);
  EXPECT_EQ(c->remote->pins[0].public_key, key_a);
  EXPECT_EQ(c->remote->pins[0].firmware_digests, (std::vector<std::string>{key_b, zero_key}));

  // In the private_file store, directory comes before backend, which shows that key order inside
  // store does not matter.
  Json file = local_config();
  file["store"] = {{"directory", "/srv/keys"}, {"backend", "private_file"}};
  file["mode"] = "remote_preferred";
  file["remote"] = remote_config()["remote"];
  // dump(2) adds newlines and indentation, which must parse the same as the compact form.
  auto p = Config::parse(file.dump(2));
  ASSERT_TRUE(p) << code_word(p.error());
  EXPECT_EQ(p->store, Store{PrivateFile{"/srv/keys"}});
  EXPECT_EQ(p->mode, Mode::remote_preferred);
  // tools is absent here, so it reads as an empty list and no extra tool is offered.
  EXPECT_TRUE(p->tools.empty());
  EXPECT_FALSE(p->offers(ExtraTool::get_public_key));
}

// `tools`: absent, empty, or each known name at most once; any other value
// is refused, naming what is wrong.
TEST(ConfigParse, ToolsList) {
  // Covers an empty list and a list with one tool; offers() is true only when the tool is listed.
  for (const Json& tools : {Json::array(), Json::array({"get_public_key"})}) {
    Json doc = local_config();
    doc["tools"] = tools;
    auto c = Config::parse(doc.dump());
    ASSERT_TRUE(c) << doc.dump();
    EXPECT_EQ(c->offers(ExtraTool::get_public_key), !tools.empty());
    EXPECT_EQ(c->tools.size(), tools.size());
  }
  // Expected detail for each refused value. A repeat is reported at its second index (tools[1]).
  // Names are matched with exact case. A value that is not a name, such as "a b", is described
  // rather than quoted. A non-array tools is refused with its JSON type named.
  const std::pair<Json, std::string> refused[] = {
      {Json::array({"get_public_key", "get_public_key"}),
       "tools[1] names get_public_key again; each tool is listed at most once"},
      {Json::array({"get_secret"}),
       "unknown tool \"get_secret\" in tools[0] (the tools are get_public_key, list_recipes or "
       "use_secret)"},
      {Json::array({"Get_Public_Key"}),
       "unknown tool \"Get_Public_Key\" in tools[0] (the tools are get_public_key, list_recipes or "
       "use_secret)"},
      {Json::array({"a b"}),
       "unknown tool that is not a name in tools[0] (the tools are get_public_key, list_recipes or "
       "use_secret)"},
      {Json::array({7}), "tools[0] must be a string (a tool name), not a number"},
      {Json("get_public_key"),
       "tools must be an array of tool names (get_public_key, list_recipes or use_secret), not a "
       "string"},
      {Json(nullptr),
       "tools must be an array of tool names (get_public_key, list_recipes or use_secret), not "
       "null"},
      {Json::object(),
       "tools must be an array of tool names (get_public_key, list_recipes or use_secret), not an "
       "object"},
  };
  // Each refusal must carry invalid_config and exactly the expected sentence.
  for (const auto& [tools, detail] : refused) {
    Json doc = local_config();
    doc["tools"] = tools;
    const auto explained = Config::parse_with_detail(doc.dump());
    ASSERT_FALSE(explained) << doc.dump();
    EXPECT_EQ(explained.error().code, Code::invalid_config) << doc.dump();
    EXPECT_EQ(explained.error().detail, detail) << doc.dump();
  }
  // Built in memory, a repeat is refused by validation too.
  Config config{"/s",         PrivateFile{"/k"},
                "p",          Mode::local_only,
                std::nullopt, {ExtraTool::get_public_key, ExtraTool::get_public_key},
                std::nullopt};
  // validate applies the same repeat rule to a Config that never went through the JSON reader.
  EXPECT_EQ(Config::validate(config).error(), Code::invalid_config);
}

// `recipes`: an absolute path, which the recipes tools need and which may
// be given without them (so recipes can be approved before they are offered).
TEST(ConfigParse, RecipesPath) {
  // An empty detail marks a case as accepted, and a null recipes means the key is left out of the
  // document. Note that recipes may be given without any tool that uses it, but a tool that needs
  // it is refused without it, at that tool's index.
  const struct {
    Json tools;
    Json recipes;        // null: the key is absent
    std::string detail;  // empty: accepted
  } cases[] = {
      {Json::array(), Json(nullptr), ""},
      {Json::array(), "/home/me/recipes.json", ""},
      {Json::array({"use_secret", "list_recipes"}), "/home/me/recipes.json", ""},
      {Json::array({"get_public_key", "use_secret"}), Json(nullptr),
       "tools[1] names use_secret, which needs \"recipes\": the absolute path of your recipes "
       "file"},
      {Json::array({"list_recipes"}), Json(nullptr),
       "tools[0] names list_recipes, which needs \"recipes\": the absolute path of your recipes "
       "file"},
      {Json::array({"use_secret"}), "recipes.json",
       "recipes must be an absolute path (starting with /), not a value that is not a name"},
      {Json::array(), "", "recipes must be an absolute path (starting with /), not \"\""},
      {Json::array(), std::string("/r\0", 3),
       "recipes holds a NUL character (\\u0000), which would end the path there"},
      {Json::array(), 7,
       "recipes must be a string (the recipes file's absolute path), not a number"},
  };
  // A relative path such as "recipes.json" is described, not quoted, while "" is quoted. A NUL
  // inside the path gets its own sentence.
  for (const auto& c : cases) {
    Json doc = local_config();
    doc["tools"] = c.tools;
    // The null sentinel leaves the key absent, which is a different case from the explicit null
    // tested below.
    if (!c.recipes.is_null()) doc["recipes"] = c.recipes;
    const auto explained = Config::parse_with_detail(doc.dump());
    if (c.detail.empty()) {
      ASSERT_TRUE(explained) << doc.dump() << ": " << explained.error().detail;
      EXPECT_EQ(explained->recipes.has_value(), !c.recipes.is_null());
      // Only the third case lists two tools, and it includes use_secret. So tools.size() == 2
      // picks exactly the case where use_secret is offered.
      EXPECT_EQ(explained->offers(ExtraTool::use_secret), c.tools.size() == 2);
      continue;
    }
    ASSERT_FALSE(explained) << doc.dump();
    EXPECT_EQ(explained.error().code, Code::invalid_config) << doc.dump();
    EXPECT_EQ(explained.error().detail, c.detail) << doc.dump();
  }
  // A null `recipes` is a wrong type, not an absent key.
  Json doc = local_config();
  // An explicit null counts as a value of the wrong type, not as a missing key, so it gets the
  // type sentence.
  doc["recipes"] = nullptr;
  EXPECT_EQ(Config::parse_with_detail(doc.dump()).error().detail,
            "recipes must be a string (the recipes file's absolute path), not null");
}

// Each store variant has a backend name for the file and a phrase for messages. The platform
// stores carry no data, while PrivateFile carries its directory.
TEST(ConfigNames, BackendsPhrasesModesAndKeyVariable) {
  struct Case {
    Store store;
    const char* name;
    const char* phrase;
  } cases[] = {
      {PrivateFile{"/x"}, "private_file", "a private file"},
      {WindowsCredentialManager{}, "windows_credential_manager", "Windows Credential Manager"},
      {MacosKeychain{}, "macos_keychain", "the macOS Keychain"},
      {LinuxSecretService{}, "linux_secret_service", "the Linux Secret Service"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend_name(c.store), c.name);
    EXPECT_EQ(store_phrase(c.store), c.phrase);
  }
  EXPECT_EQ(mode_name(Mode::local_only), "local_only");
  EXPECT_EQ(mode_name(Mode::remote_required), "remote_required");
  EXPECT_EQ(mode_name(Mode::remote_preferred), "remote_preferred");

  // local_config has no remote section, so api_key_env() falls back to VELMORIN_API_KEY. With a
  // remote section, the configured name is used.
  Config config = *Config::parse(local_config().dump());
  EXPECT_EQ(config.api_key_env(), "VELMORIN_API_KEY");
  Json named = remote_config();
  named["remote"]["api_key_env"] = "my_key_2";
  EXPECT_EQ(Config::parse(named.dump())->api_key_env(), "my_key_2");
}

TEST(ConfigEndpoint, IsAnHttpsUrlOfTheSealedRandomPath) {
  // Only the scheme and the path suffix are checked, so the host can change without touching this
  // test.
  std::string_view url = builtin_endpoint();
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_TRUE(url.ends_with("/v1/sealed-random")) << url;
}

// Shape and value cases, written as changes to a valid configuration.
TEST(ConfigParse, ValidationTable) {
  using Edit = std::function<void(Json&)>;
  // Each case takes a base document, applies edit to a copy and names the Status it should give.
  // Outcomes are compared through describe() so a mismatch prints both code words.
  struct Case {
    const char* name;
    Json base;
    Edit edit;
    Status expected;
  };
  const auto ok = Status{};
  // Wraps a refusal code into the same Status type that parse_status returns.
  auto fail = [](Code c) { return Status{std::unexpected(c)}; };
  // Builds count identical valid pins, for the 1 to 16 pin limit.
  auto pins_of = [](std::size_t count) {
    Json pins = Json::array();
    for (std::size_t i = 0; i < count; ++i)
      pins.push_back({{"public_key", key_a}, {"firmware_digests", {key_b}}});
    return pins;
  };
  // Builds a list of count identical valid digests, for the 1 to 16 digest limit per pin.
  auto digests_of = [](std::size_t count) { return Json(std::vector<std::string>(count, key_b)); };
  // Limits pinned by the table: label_prefix is 1 to 64 characters from letters, digits, _ and -;
  // "/" is an allowed state_dir; api_key_env is 1 to 100 characters; pins and digests are each 1
  // to 16. Note that the Secret Service store ignores extra keys, but private_file refuses them.
  // In local_only mode the remote section's shape is still checked, but its values are not. In the
  // last group, where several faults are combined, a count or shape fault (invalid_config) is
  // found before a pin's content (invalid_pin), and the url is checked before api_key_env.
  const Case cases[] = {
      {"minimal local", local_config(), [](Json&) {}, ok},
      {"remote settings", remote_config(), [](Json&) {}, ok},
      // state_dir
      {"relative state_dir", local_config(), [](Json& c) { c["state_dir"] = "var/lib"; }, fail(Code::invalid_config)},
      {"empty state_dir", local_config(), [](Json& c) { c["state_dir"] = ""; }, fail(Code::invalid_config)},
      {"root state_dir", local_config(), [](Json& c) { c["state_dir"] = "/"; }, ok},
      // label_prefix
      {"prefix of 64", local_config(), [](Json& c) { c["label_prefix"] = std::string(64, 'a'); }, ok},
      {"prefix of 65", local_config(), [](Json& c) { c["label_prefix"] = std::string(65, 'a'); }, fail(Code::invalid_config)},
      {"empty prefix", local_config(), [](Json& c) { c["label_prefix"] = ""; }, fail(Code::invalid_config)},
      {"prefix with dot", local_config(), [](Json& c) { c["label_prefix"] = "agent."; }, fail(Code::invalid_config)},
      {"prefix with space", local_config(), [](Json& c) { c["label_prefix"] = "agent "; }, fail(Code::invalid_config)},
      {"prefix non-ASCII", local_config(), [](Json& c) { c["label_prefix"] = "agent\u00e9"; }, fail(Code::invalid_config)},
      {"prefix all kinds", local_config(), [](Json& c) { c["label_prefix"] = "Az09_-"; }, ok},
      // store
      {"secret service ignores extra keys", local_config(),
       [](Json& c) { c["store"]["directory"] = "relative"; c["store"]["other"] = 5; }, ok},
      {"windows store", local_config(), [](Json& c) { c["store"]["backend"] = "windows_credential_manager"; }, ok},
      {"macos store", local_config(), [](Json& c) { c["store"]["backend"] = "macos_keychain"; }, ok},
      {"private file", local_config(),
       [](Json& c) { c["store"] = {{"backend", "private_file"}, {"directory", "/k"}}; }, ok},
      {"private file extra key", local_config(),
       [](Json& c) { c["store"] = {{"backend", "private_file"}, {"directory", "/k"}, {"mode", 1}}; },
       fail(Code::invalid_config)},
      {"private file no directory", local_config(),
       [](Json& c) { c["store"] = {{"backend", "private_file"}}; }, fail(Code::invalid_config)},
      {"private file relative", local_config(),
       [](Json& c) { c["store"] = {{"backend", "private_file"}, {"directory", "k"}}; }, fail(Code::invalid_config)},
      {"private file empty", local_config(),
       [](Json& c) { c["store"] = {{"backend", "private_file"}, {"directory", ""}}; }, fail(Code::invalid_config)},
      // A NUL (written \u0000) would end the path early in every system call.
      {"state_dir with NUL", local_config(),
       [](Json& c) { c["state_dir"] = std::string("/var/lib\0/x", 11); }, fail(Code::invalid_config)},
      {"directory with NUL", local_config(),
       [](Json& c) { c["store"] = {{"backend", "private_file"}, {"directory", std::string("/k\0/x", 5)}}; },
       fail(Code::invalid_config)},
      // How long a directory may be is the vault's rule (records_fit, its
      // own tests), not the file's.
      {"directory of 7500 bytes", local_config(),
       [](Json& c) { c["store"] = {{"backend", "private_file"}, {"directory", "/" + std::string(7500, 'k')}}; }, ok},
      {"state_dir of 7500 bytes", local_config(),
       [](Json& c) { c["state_dir"] = "/" + std::string(7500, 's'); }, ok},
      {"unknown backend", local_config(), [](Json& c) { c["store"]["backend"] = "Linux_secret_service"; }, fail(Code::invalid_config)},
      {"no backend", local_config(), [](Json& c) { c["store"] = Json::object(); }, fail(Code::invalid_config)},
      {"store not object", local_config(), [](Json& c) { c["store"] = "linux_secret_service"; }, fail(Code::invalid_config)},
      // mode and remote presence
      {"unknown mode", local_config(), [](Json& c) { c["mode"] = "Local_only"; }, fail(Code::invalid_config)},
      {"mode not string", local_config(), [](Json& c) { c["mode"] = 0; }, fail(Code::invalid_config)},
      {"null remote local", local_config(), [](Json& c) { c["remote"] = nullptr; }, ok},
      {"null remote required", local_config(),
       [](Json& c) { c["remote"] = nullptr; c["mode"] = "remote_required"; }, fail(Code::remote_not_configured)},
      {"no remote preferred", local_config(), [](Json& c) { c["mode"] = "remote_preferred"; }, fail(Code::remote_not_configured)},
      {"local ignores remote values", remote_config(),
       [](Json& c) { c["mode"] = "local_only"; c["remote"]["url"] = "http://x/"; c["remote"]["pins"] = Json::array(); }, ok},
      {"local still checks remote shape", remote_config(),
       [](Json& c) { c["mode"] = "local_only"; c["remote"]["URL"] = c["remote"]["url"]; c["remote"].erase("url"); },
       fail(Code::invalid_config)},
      {"local remote number for string", remote_config(),
       [](Json& c) { c["mode"] = "local_only"; c["remote"]["api_key_env"] = 7; }, fail(Code::invalid_config)},
      {"remote not object", local_config(), [](Json& c) { c["remote"] = Json::array(); }, fail(Code::invalid_config)},
      {"remote missing pins", remote_config(), [](Json& c) { c["remote"].erase("pins"); }, fail(Code::invalid_config)},
      {"pins not array", remote_config(), [](Json& c) { c["remote"]["pins"] = Json::object(); }, fail(Code::invalid_config)},
      {"pin extra key", remote_config(), [](Json& c) { c["remote"]["pins"][0]["note"] = "x"; }, fail(Code::invalid_config)},
      {"pin missing digests", remote_config(), [](Json& c) { c["remote"]["pins"][0].erase("firmware_digests"); }, fail(Code::invalid_config)},
      {"digest not string", remote_config(), [](Json& c) { c["remote"]["pins"][0]["firmware_digests"][0] = 1; }, fail(Code::invalid_config)},
      // url
      {"url trailing slash", remote_config(),
       [](Json& c) { c["remote"]["url"] = std::string(builtin_endpoint()) + "/"; }, fail(Code::invalid_remote_url)},
      {"url letter case", remote_config(),
       [](Json& c) { std::string u(builtin_endpoint()); u[0] = 'H'; c["remote"]["url"] = u; }, fail(Code::invalid_remote_url)},
      {"url empty", remote_config(), [](Json& c) { c["remote"]["url"] = ""; }, fail(Code::invalid_remote_url)},
      // api_key_env
      {"key env hyphen", remote_config(), [](Json& c) { c["remote"]["api_key_env"] = "MY-KEY"; }, fail(Code::invalid_config)},
      {"key env lower digits", remote_config(), [](Json& c) { c["remote"]["api_key_env"] = "my_key_9"; }, ok},
      {"key env 100", remote_config(), [](Json& c) { c["remote"]["api_key_env"] = std::string(100, 'K'); }, ok},
      {"key env 101", remote_config(), [](Json& c) { c["remote"]["api_key_env"] = std::string(101, 'K'); }, fail(Code::invalid_config)},
      {"key env empty", remote_config(), [](Json& c) { c["remote"]["api_key_env"] = ""; }, fail(Code::invalid_config)},
      // pins
      {"no pins", remote_config(), [&](Json& c) { c["remote"]["pins"] = pins_of(0); }, fail(Code::invalid_config)},
      {"16 pins", remote_config(), [&](Json& c) { c["remote"]["pins"] = pins_of(16); }, ok},
      {"17 pins", remote_config(), [&](Json& c) { c["remote"]["pins"] = pins_of(17); }, fail(Code::invalid_config)},
      {"key of 44", remote_config(), [](Json& c) { c["remote"]["pins"][0]["public_key"] = key_a + "A"; }, fail(Code::invalid_pin)},
      {"key of 42", remote_config(), [](Json& c) { c["remote"]["pins"][0]["public_key"] = key_a.substr(1); }, fail(Code::invalid_pin)},
      {"key padded", remote_config(), [](Json& c) { c["remote"]["pins"][0]["public_key"] = key_a + "="; }, fail(Code::invalid_pin)},
      {"key padding inside", remote_config(),
       [](Json& c) { c["remote"]["pins"][0]["public_key"] = key_a.substr(0, 42) + "="; }, fail(Code::invalid_pin)},
      {"key with plus", remote_config(),
       [](Json& c) { c["remote"]["pins"][0]["public_key"] = "+" + key_a.substr(1); }, fail(Code::invalid_pin)},
      {"key with slash", remote_config(),
       [](Json& c) { c["remote"]["pins"][0]["public_key"] = "/" + key_a.substr(1); }, fail(Code::invalid_pin)},
      {"key stray bits", remote_config(),
       [](Json& c) { c["remote"]["pins"][0]["public_key"] = key_a.substr(0, 42) + "B"; }, fail(Code::invalid_pin)},
      {"key all zero", remote_config(), [](Json& c) { c["remote"]["pins"][0]["public_key"] = zero_key; }, fail(Code::invalid_pin)},
      {"no digests", remote_config(), [&](Json& c) { c["remote"]["pins"][0]["firmware_digests"] = digests_of(0); }, fail(Code::invalid_pin)},
      {"16 digests", remote_config(), [&](Json& c) { c["remote"]["pins"][0]["firmware_digests"] = digests_of(16); }, ok},
      {"17 digests", remote_config(), [&](Json& c) { c["remote"]["pins"][0]["firmware_digests"] = digests_of(17); }, fail(Code::invalid_pin)},
      {"bad digest", remote_config(),
       [](Json& c) { c["remote"]["pins"][0]["firmware_digests"][1] = key_b.substr(0, 42) + "F"; }, fail(Code::invalid_pin)},
      {"bad second pin", remote_config(),
       [](Json& c) { c["remote"]["pins"].push_back({{"public_key", zero_key}, {"firmware_digests", {key_b}}}); },
       fail(Code::invalid_pin)},
      // several faults: the first failing check decides
      {"relative state_dir and no remote", local_config(),
       [](Json& c) { c["state_dir"] = "x"; c["mode"] = "remote_required"; }, fail(Code::invalid_config)},
      {"bad prefix and bad url", remote_config(),
       [](Json& c) { c["label_prefix"] = "a.b"; c["remote"]["url"] = "x"; }, fail(Code::invalid_config)},
      {"relative directory and no remote", local_config(),
       [](Json& c) { c["store"] = {{"backend", "private_file"}, {"directory", "k"}}; c["mode"] = "remote_preferred"; },
       fail(Code::invalid_config)},
      {"bad url and bad key env", remote_config(),
       [](Json& c) { c["remote"]["url"] = "x"; c["remote"]["api_key_env"] = "a-b"; }, fail(Code::invalid_remote_url)},
      {"bad key env and bad pin", remote_config(),
       [](Json& c) { c["remote"]["api_key_env"] = "a-b"; c["remote"]["pins"][0]["public_key"] = zero_key; },
       fail(Code::invalid_config)},
      {"17 pins all bad", remote_config(),
       [&](Json& c) { c["remote"]["pins"] = pins_of(17); c["remote"]["pins"][0]["public_key"] = "x"; },
       fail(Code::invalid_config)},
  };
  // Each case edits its own copy, so the bases returned by local_config and remote_config are
  // never shared between cases.
  for (const auto& c : cases) {
    Json doc = c.base;
    c.edit(doc);
    EXPECT_EQ(describe(parse_status(doc.dump())), describe(c.expected))
        << c.name << ": " << doc.dump();
  }
}

// Rules of the text itself, which no edit of a parsed document can express.
TEST(ConfigParse, StrictTextRules) {
  // state_dir is left out of body so each case can place or break it. Note that body is 81
  // characters long, a number the column checks in ConfigDetail rely on.
  const std::string body =
      R"("store":{"backend":"linux_secret_service"},"label_prefix":"a","mode":"local_only")";
  // Rules of the raw text: whitespace around the document is allowed. Refused are a repeated key
  // at any depth, keys in the wrong case, unknown keys, anything after the object, trailing
  // commas, comments, a byte that is not UTF-8, a raw NUL anywhere, an empty or non-object
  // document, a cut-off object, a null state_dir and a missing store.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"state_dir\":\"/s\"," + body + "}", true},
      {" \n\t{\"state_dir\":\"/s\"," + body + "}\r\n ", true},
      {"{\"state_dir\":\"/s\",\"state_dir\":\"/s\"," + body + "}", false},
      {"{\"State_dir\":\"/s\"," + body + "}", false},
      {"{\"state_dir\":\"/s\",\"extra\":1," + body + "}", false},
      {"{\"state_dir\":\"/s\"," + body + "} x", false},
      {"{\"state_dir\":\"/s\"," + body + "}{}", false},
      {"{\"state_dir\":\"/s\"," + body + ",}", false},
      {"/* c */{\"state_dir\":\"/s\"," + body + "}", false},
      {"{\"state_dir\":\"/s\xff\"," + body + "}", false},
      // A raw NUL byte ends nothing: after the document, before it or inside
      // a string it makes the text invalid.
      {"{\"state_dir\":\"/s\"," + body + "}" + std::string(1, '\0') + "garbage", false},
      {"{\"state_dir\":\"/s\"," + body + "}" + std::string(1, '\0'), false},
      {std::string(1, '\0') + "{\"state_dir\":\"/s\"," + body + "}", false},
      {"{\"state_dir\":\"/s" + std::string(1, '\0') + "x\"," + body + "}", false},
      {"{\"state_dir\":\"/s\"," + body +
           ",\"remote\":{\"url\":\"u\",\"url\":\"u\",\"api_key_env\":\"K\",\"pins\":[]}}",
       false},
      {R"({"state_dir":"/s","store":{"backend":"linux_secret_service","backend":"linux_secret_service"},"label_prefix":"a","mode":"local_only"})",
       false},
      {"", false},
      {"   ", false},
      {"[]", false},
      {"\"text\"", false},
      {"null", false},
      {"{\"state_dir\":\"/s\"," + body, false},
      {"{\"state_dir\":null," + body + "}", false},
      {R"({"state_dir":"/s","label_prefix":"a","mode":"local_only"})", false},
  };
  // Every refusal of the text itself is invalid_config, even the remote section whose empty pins
  // list would otherwise give a different fault; the repeated url key decides first.
  for (const auto& c : cases) {
    auto r = Config::parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), Code::invalid_config) << c.text;
    }
  }
}

// validate rechecks a Config built by hand with the same value rules as parsing; the fields are
// positional, with the mode and remote section fifth.
TEST(ConfigValidate, ChecksAConfigurationBuiltInMemory) {
  Config config{"/s", PrivateFile{"/k"}, "p", Mode::local_only, std::nullopt, {}, std::nullopt};
  EXPECT_TRUE(Config::validate(config));
  config.mode = Mode::remote_preferred;
  EXPECT_EQ(Config::validate(config).error(), Code::remote_not_configured);
  // A remote section in memory makes remote_preferred valid. The all-zero value is accepted here
  // as a firmware digest.
  config.remote = Remote{std::string(builtin_endpoint()), "K", {Pin{key_a, {zero_key}}}};
  EXPECT_TRUE(Config::validate(config));
  config.store = PrivateFile{""};
  EXPECT_EQ(Config::validate(config).error(), Code::invalid_config);
  // How long a directory may be is the vault's rule (records_fit), not the
  // file's.
  config.store = PrivateFile{"/" + std::string(7500, 'k')};
  EXPECT_TRUE(Config::validate(config));
  // The length 3 keeps the NUL inside the std::string. Without it, the literal would stop at "/k".
  config.store = PrivateFile{std::string("/k\0", 3)};
  EXPECT_EQ(Config::validate(config).error(), Code::invalid_config);
}

// What each rule says when it refuses, for the rules the owner's check
// tests do not reach; the first failing check decides, as for the code.
TEST(ConfigDetail, NamesWhatIsWrong) {
  using Edit = std::function<void(Json&)>;
  // Like the validation table, but each case also names the exact detail sentence.
  struct Case {
    const char* name;
    Json base;
    Edit edit;
    Code code;
    std::string detail;
  };
  auto pins_of = [](std::size_t count) {
    Json pins = Json::array();
    for (std::size_t i = 0; i < count; ++i)
      pins.push_back({{"public_key", key_a}, {"firmware_digests", {key_b}}});
    return pins;
  };
  // Value quoting, from the cases: a short value such as "" is quoted whole. A value over 32
  // characters is cut to its first 32 with "..." after the quote, as for the 65-character prefix
  // and the 101-character key variable. A value that is not a name is described instead.
  const Case cases[] = {
      {"state_dir with NUL", local_config(),
       [](Json& c) { c["state_dir"] = std::string("/var\0/x", 7); }, Code::invalid_config,
       "state_dir holds a NUL character (\\u0000), which would end the path there"},
      {"directory with NUL", local_config(),
       [](Json& c) {
         c["store"] = {{"backend", "private_file"}, {"directory", std::string("/k\0", 3)}};
       },
       Code::invalid_config,
       "store.directory holds a NUL character (\\u0000), which would end the path there"},
      {"empty prefix", local_config(), [](Json& c) { c["label_prefix"] = ""; },
       Code::invalid_config,
       "label_prefix must be 1 to 64 characters of letters, digits, _ and -, not \"\""},
      {"prefix of 65", local_config(), [](Json& c) { c["label_prefix"] = std::string(65, 'a'); },
       Code::invalid_config,
       "label_prefix must be 1 to 64 characters of letters, digits, _ and -, not \"" +
           std::string(32, 'a') + "\"..."},
      {"no backend", local_config(), [](Json& c) { c["store"] = Json::object(); },
       Code::invalid_config, "missing key \"backend\" in store"},
      {"backend not string", local_config(), [](Json& c) { c["store"]["backend"] = 1; },
       Code::invalid_config,
       "store.backend must be a string (private_file, windows_credential_manager, macos_keychain "
       "or "
       "linux_secret_service), not a number"},
      {"directory not string", local_config(),
       [](Json& c) {
         c["store"] = {{"backend", "private_file"}, {"directory", nullptr}};
       },
       Code::invalid_config, "store.directory must be a string (an absolute path), not null"},
      {"remote not object", local_config(), [](Json& c) { c["remote"] = Json::array(); },
       Code::invalid_config, "remote must be an object or null, not an array"},
      {"url not string", remote_config(), [](Json& c) { c["remote"]["url"] = true; },
       Code::invalid_config, "remote.url must be a string (the service's URL), not a boolean"},
      {"key env not string", remote_config(),
       [](Json& c) { c["remote"]["api_key_env"] = Json::object(); }, Code::invalid_config,
       "remote.api_key_env must be a string (the name of an environment variable), not an object"},
      {"pins not array", remote_config(), [](Json& c) { c["remote"]["pins"] = Json::object(); },
       Code::invalid_config, "remote.pins must be an array, not an object"},
      {"pin not object", remote_config(), [](Json& c) { c["remote"]["pins"][0] = key_a; },
       Code::invalid_config, "remote.pins[0] must be an object, not a string"},
      {"pin extra key", remote_config(), [](Json& c) { c["remote"]["pins"][0]["note"] = "x"; },
       Code::invalid_config,
       "unknown key \"note\" in remote.pins[0] (the keys are public_key and firmware_digests)"},
      {"pin missing digests", remote_config(),
       [](Json& c) { c["remote"]["pins"][0].erase("firmware_digests"); }, Code::invalid_config,
       "missing key \"firmware_digests\" in remote.pins[0]"},
      {"key not string", remote_config(), [](Json& c) { c["remote"]["pins"][0]["public_key"] = 5; },
       Code::invalid_config,
       "remote.pins[0].public_key must be a string (43 characters of URL-safe base64), not a "
       "number"},
      {"digest not string", remote_config(),
       [](Json& c) { c["remote"]["pins"][0]["firmware_digests"][1] = 1; }, Code::invalid_config,
       "remote.pins[0].firmware_digests must hold only strings, not a number"},
      {"null remote preferred", local_config(),
       [](Json& c) {
         // Removing the remote section while asking for remote_preferred gives
         // remote_not_configured, with a sentence naming the three members it needs.
         c["remote"] = nullptr;
         c["mode"] = "remote_preferred";
       },
       Code::remote_not_configured,
       "mode remote_preferred needs a \"remote\" section (url, api_key_env and pins)"},
      {"url trailing slash", remote_config(),
       [](Json& c) { c["remote"]["url"] = std::string(builtin_endpoint()) + "/"; },
       Code::invalid_remote_url,
       "remote.url must be " + std::string(builtin_endpoint()) +
           ", not a value that is not a name"},
      {"key env 101", remote_config(),
       [](Json& c) { c["remote"]["api_key_env"] = std::string(101, 'K'); }, Code::invalid_config,
       "remote.api_key_env must be a variable name of 1 to 100 letters, digits and _, not \"" +
           std::string(32, 'K') + "\"..."},
      {"17 pins", remote_config(), [&](Json& c) { c["remote"]["pins"] = pins_of(17); },
       Code::invalid_config, "remote.pins must hold 1 to 16 pins, not 17"},
      {"key all zero in the second pin", remote_config(),
       [](Json& c) {
         // The all-zero key is added as a second pin, so the detail must point at remote.pins[1]
         // rather than the valid first pin.
         c["remote"]["pins"].push_back({{"public_key", zero_key}, {"firmware_digests", {key_b}}});
       },
       Code::invalid_pin,
       "remote.pins[1].public_key must be a 32-byte key written as 43 characters of unpadded "
       "URL-safe "
       "base64 (and not all zeros)"},
      {"17 digests", remote_config(),
       [](Json& c) {
         c["remote"]["pins"][0]["firmware_digests"] = std::vector<std::string>(17, key_b);
       },
       Code::invalid_pin, "remote.pins[0].firmware_digests must hold 1 to 16 digests, not 17"},
      {"no digests", remote_config(),
       [](Json& c) { c["remote"]["pins"][0]["firmware_digests"] = Json::array(); },
       Code::invalid_pin, "remote.pins[0].firmware_digests must hold 1 to 16 digests, not 0"},
      {"bad second digest", remote_config(),
       [](Json& c) { c["remote"]["pins"][0]["firmware_digests"][1] = key_b.substr(0, 42) + "F"; },
       Code::invalid_pin,
       "remote.pins[0].firmware_digests[1] must be a 32-byte digest written as 43 characters of "
       "unpadded "
       "URL-safe base64"},
      // A misspelt key is named before the key it should have been.
      {"misspelt mode", local_config(),
       [](Json& c) {
         // The unknown "moed" is reported, not the missing "mode", because the unknown-key check
         // runs first. The sentence lists every allowed top-level key.
         c["moed"] = c["mode"];
         c.erase("mode");
       },
       Code::invalid_config,
       "unknown key \"moed\" at the top level (the keys are state_dir, store, label_prefix, mode, "
       "remote, tools and recipes)"},
  };
  // Codes are compared as words so a mismatch prints names, and ASSERT stops a case that was
  // accepted before its error() is read.
  for (const auto& c : cases) {
    Json doc = c.base;
    c.edit(doc);
    const auto explained = Config::parse_with_detail(doc.dump());
    ASSERT_FALSE(explained.has_value()) << c.name;
    EXPECT_EQ(code_word(explained.error().code), code_word(c.code)) << c.name;
    EXPECT_EQ(explained.error().detail, c.detail) << c.name;
  }
  // Text rules: where the JSON breaks, by line and column; a raw NUL byte.
  const std::string body =
      R"("store":{"backend":"linux_secret_service"},"label_prefix":"a","mode":"local_only")";
  // Line and column are counted from 1. The text's second line is body (81 characters) followed by
  // ",}", so the stray "}" is at column 83. In the NUL case, "}" fills column 82 and the NUL falls
  // at 83. A number too large for a double, such as 1e999, gets only the general sentence, with no
  // position.
  const std::pair<std::string, std::string> texts[] = {
      {"{\"state_dir\":\"/s\",\n" + body + ",}",
       "JSON syntax error at line 2, column 83: syntax error while parsing object key - unexpected "
       "'}'; "
       "expected string literal"},
      {"{\"state_dir\":\"/s\",\n" + body + "}" + std::string(1, '\0') + "x",
       "the file holds a NUL byte at line 2, column 83, which JSON allows only escaped (\\u0000)"},
      {"{\"state_dir\":1e999," + body + "}", "the file is not valid JSON"},
      {R"({"state_dir":"/s","state_dir":"/s",)" + body + "}",
       "repeated key \"state_dir\" (each key may appear once per object)"},
  };
  // Every text-level refusal shares the invalid_config code and differs only in its detail.
  for (const auto& [text, detail] : texts) {
    const auto explained = Config::parse_with_detail(text);
    ASSERT_FALSE(explained.has_value()) << text;
    EXPECT_EQ(explained.error().code, Code::invalid_config) << text;
    EXPECT_EQ(explained.error().detail, detail) << text;
  }
  // Built in memory: the same rules, the same words.
  Config config{std::string("/s\0", 3),
                LinuxSecretService{},
                "p",
                Mode::local_only,
                std::nullopt,
                {},
                std::nullopt};
  // validate_with_detail produces the same sentence for the NUL as the file reader does.
  EXPECT_EQ(Config::validate_with_detail(config).error().detail,
            "state_dir holds a NUL character (\\u0000), which would end the path there");
}

// Every refusal says why, with the code parse() gives, and shows text of the
// file only as a short name: over random edits of two valid files (a fixed
// seed, so a failure repeats).
TEST(ConfigDetail, EveryRefusalIsExplained) {
  // One base uses a private_file store and the other has a remote section, so the edits reach both
  // branches of the reader.
  Json with_file = local_config();
  with_file["store"] = {{"backend", "private_file"}, {"directory", "/srv/keys"}};
  const std::string bases[] = {with_file.dump(), remote_config().dump()};
  std::mt19937 random(20261217);
  std::size_t accepted = 0;
  std::size_t refused = 0;
  // Round r starts from base r % 2 and applies 1 + r % 3 random edits: round 0 makes one edit to
  // the first base, round 1 two edits to the second, round 5 three edits to the second.
  for (int round = 0; round < 4000; ++round) {
    std::string text = bases[round % 2];
    for (int edits = 1 + round % 3; edits > 0; --edits) text = test::mutate_config(text, random);
    const auto plain = Config::parse(text);
    const auto explained = Config::parse_with_detail(text);
    // The plain and the detailed reader must agree on every text, and on the Config when both
    // accept it.
    ASSERT_EQ(plain.has_value(), explained.has_value()) << text;
    if (plain) {
      EXPECT_EQ(*plain, *explained) << text;
      ++accepted;
      continue;
    }
    ++refused;
    const Problem& problem = explained.error();
    // The detail's code must be the very code parse() gives, not just some refusal.
    EXPECT_EQ(code_word(problem.code), code_word(plain.error())) << text;
    EXPECT_FALSE(problem.detail.empty()) << text;
    // A detail may hold only printable ASCII, so no control byte or raw UTF-8 from the file
    // reaches a message.
    EXPECT_TRUE(std::all_of(problem.detail.begin(), problem.detail.end(),
                            [](char ch) { return ch >= 0x20 && ch < 0x7f; }))
        << text << "\n"
        << problem.detail;
    // The detail must not contain test::mutation_marker; finding it would mean text from the file
    // was echoed into the message.
    EXPECT_EQ(problem.detail.find(test::mutation_marker), std::string::npos) << text << "\n"
                                                                             << problem.detail;
  }
  // Both outcomes are reached, so neither half of the property holds vacuously.
  EXPECT_GT(accepted, 100u);
  // The thresholds make both halves of the property hold on real cases, not vacuously.
  EXPECT_GT(refused, 1000u);
}

// Files on disk: a scratch directory per test.
class ConfigFile : public ::testing::Test {
 protected:
  // Writes text to a file in the scratch directory with the given mode. The default 0600 is one
  // that load accepts.
  std::filesystem::path write(const std::string& name, const std::string& text,
                              mode_t mode = 0600) {
    auto path = dir_ / name;
    test::write_file(path, text, mode);
    return path;
  }

  // Trailing spaces are allowed after the document, so the result is valid JSON of exactly size
  // bytes. This holds only when size is at least the compact text's length, which the 16384 and
  // 16385 cases easily meet.
  static std::string padded(std::size_t size) {
    std::string text = local_config().dump();
    text.resize(size, ' ');
    return text;
  }

  // Reduces a load result to "ok" or its code word, so one table can list expected outcomes as
  // strings.
  static std::string load_word(const std::filesystem::path& path) {
    auto r = Config::load(path);
    return r ? std::string("ok") : std::string(code_word(r.error()));
  }

  const test::TestDir dir_;
};

TEST_F(ConfigFile, FileChecksTable) {
  const std::string valid = local_config().dump();
  auto good = write("good.json", valid);
  // A symlink is refused as invalid_config even when it points at the good file, so load does not
  // follow links.
  std::filesystem::create_symlink(good, dir_ / "link.json");
  std::filesystem::create_symlink(write("open.json", valid, 0666), dir_ / "link-open.json");
  std::filesystem::create_directory(dir_ / "dir.json");
  ::chmod((dir_ / "dir.json").c_str(), 0700);
  // A FIFO is another entry that is not a regular file.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  Json needs_remote = local_config();
  needs_remote["mode"] = "remote_required";

  // Checks come in a fixed order. An unreachable path gives config_unreadable. Then the file type,
  // the size limit (16384 bytes accepted, 16385 refused) and permissions each come before parsing.
  // Write access for group or others is unsafe, while read bits are allowed.
  struct Case {
    std::filesystem::path path;
    const char* expected;
  } cases[] = {
      {good, "ok"},
      {dir_ / "link.json", "invalid_config"},
      {dir_ / "link-open.json", "invalid_config"},  // not regular is found before permissions
      {dir_ / "missing.json", "config_unreadable"},
      {dir_ / "missing" / "config.json", "config_unreadable"},
      {good / "below-a-file", "config_unreadable"},
      {dir_ / "dir.json", "invalid_config"},
      {dir_ / "fifo.json", "invalid_config"},
      {"/dev/null", "invalid_config"},
      {write("16384.json", padded(16384)), "ok"},
      {write("16385.json", padded(16385)), "invalid_config"},
      {write("16385-open.json", padded(16385), 0666), "invalid_config"},  // size before permissions
      {write("0600.json", valid, 0600), "ok"},
      {write("0644.json", valid, 0644), "ok"},
      {write("0400.json", valid, 0400), "ok"},
      {write("0620.json", valid, 0620), "unsafe_config_permissions"},
      {write("0602.json", valid, 0602), "unsafe_config_permissions"},
      {write("0666.json", valid, 0666), "unsafe_config_permissions"},
      {write("0666-bad.json", "not json", 0666),
       "unsafe_config_permissions"},  // permissions before parsing
      {write("empty.json", ""), "invalid_config"},
      {write("bad.json", "{\"state_dir\":"), "invalid_config"},
      {write("remote.json", needs_remote.dump()), "remote_not_configured"},
  };
  // The path is streamed into each failure so the failing row is named.
  for (const auto& c : cases) EXPECT_EQ(load_word(c.path), c.expected) << c.path;
}

TEST_F(ConfigFile, AnotherOwnerIsRefusedEvenWhenReadable) {
  // Only root can give a file to another owner, so without root the test is skipped.
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  auto path = write("other.json", local_config().dump(), 0644);
  // A world-readable file owned by another user is still refused with unsafe_config_permissions.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(load_word(path), "unsafe_config_permissions");
  // Once the file belongs to the running root user again, the same file loads, so ownership alone
  // made the difference.
  ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
  EXPECT_EQ(load_word(path), "ok");
}

TEST_F(ConfigFile, LoadLeavesTheFileAsItWas) {
  const std::string text = remote_config().dump();
  auto path = write("c.json", text);
  // Size, mode and modification time to the nanosecond are recorded before load. Comparing them
  // afterwards shows load neither writes to nor changes the mode of the file it reads.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto c = Config::load(path);
  ASSERT_TRUE(c) << code_word(c.error());
  // Loading from disk gives the same Config as parsing the same text.
  EXPECT_EQ(*c, *Config::parse(text));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace
}  // namespace velmorin::config
