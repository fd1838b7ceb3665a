// The owner commands' argument grammar, on the parser itself. A few cases in
// cli_binary_test.cpp show it wired into the binary (the printed errors and
// exit statuses).
#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace velmorin::cli {
namespace {

// Expected and parsed Options are compared with ==, so every field of Options takes part in each
// case.
struct ParseCase {
  const char* name;
  std::vector<std::string> args;
  Options expected;
};

// Starts from default Options and applies the lambda, so each case names only the fields that
// differ from the defaults.
Options with(auto&& change) {
  Options options;
  change(options);
  return options;
}

// Flags may repeat. An option that takes a value consumes the next argument verbatim, even an
// empty one, "-" or one starting with "--". A later value replaces an earlier one. Version text
// may carry one leading '+' and leading zeros.
TEST(CliArgs, ParsesValidArguments) {
  const std::vector<ParseCase> cases = {
      {"nothing", {}, {}},
      {"label", {"agent_a"}, with([](Options& o) { o.label = "agent_a"; })},
      {"empty label", {""}, with([](Options& o) { o.label = ""; })},
      {"flags repeat freely",
       {"--json", "--json", "--light-terminal", "--light-terminal"},
       with([](Options& o) { o.json = o.light_terminal = true; })},
      {"encoding", {"x", "--base32"}, with([](Options& o) {
         o.label = "x";
         o.encoding = Encoding::base32;
       })},
      {"value taken whatever it looks like", {"x", "--issuer", "--json"}, with([](Options& o) {
         o.label = "x";
         o.issuer = "--json";
       })},
      {"value may be empty or a dash", {"--account", "", "--config", "-"}, with([](Options& o) {
         o.account = "";
         o.config = "-";
       })},
      {"old directory, whatever it looks like", {"--from", "--json"}, with([](Options& o) {
         o.from = "--json";
       })},
      {"second config wins", {"--config", "/a", "--config", "/b"}, with([](Options& o) {
         o.config = "/b";
       })},
      {"version with plus", {"--version", "+7"}, with([](Options& o) { o.version = 7; })},
      {"version with leading zeros", {"--version", "007"}, with([](Options& o) { o.version = 7; })},
      {"largest version", {"--version", "18446744073709551615"}, with([](Options& o) {
         // Twenty digits reaching exactly the uint64 maximum still parse.
         o.version = std::numeric_limits<std::uint64_t>::max();
       })},
      {"second version wins", {"--version", "1", "--version", "2"}, with([](Options& o) {
         o.version = 2;
       })},
      {"label after options", {"--hex", "--version", "3", "agent_b"}, with([](Options& o) {
         o.encoding = Encoding::hex;
         o.version = 3;
         o.label = "agent_b";
       })},
  };
  for (const auto& c : cases) {
    const auto parsed = parse(c.args);
    // On failure the parser's message is printed with the case name, so a broken case shows why it
    // was refused.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << failure_text(parsed.error());
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
}

// Only one positional label is allowed, so a second one is unexpected even when empty. Unknown or
// upper-case flags are unexpected too. The encoding flags, unlike --json, may appear only once and
// exclude each other. A value option at the end lacks its value. A version must be digits with at
// most one '+' and must fit in 64 bits, so 18446744073709551616 overflows and is refused.
TEST(CliArgs, RejectsBadArguments) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"a", "b"}, "unexpected argument: b"},
      {{"a", ""}, "unexpected argument: "},
      {{"", "a"}, "unexpected argument: a"},
      {{"--bogus"}, "unexpected argument: --bogus"},
      {{"--JSON"}, "unexpected argument: --JSON"},
      {{"-"}, "unexpected argument: -"},
      {{"a", "--hex", "--hex"}, "unexpected argument: --hex"},
      {{"a", "--hex", "--base32"}, "unexpected argument: --base32"},
      {{"a", "--version"}, "--version needs a value"},
      {{"--config"}, "--config needs a value"},
      {{"--issuer"}, "--issuer needs a value"},
      {{"--account"}, "--account needs a value"},
      {{"--from"}, "--from needs a value"},
      {{"--version", "-1"}, "--version must be a number"},
      {{"--version", "1e3"}, "--version must be a number"},
      {{"--version", ""}, "--version must be a number"},
      {{"--version", "+"}, "--version must be a number"},
      {{"--version", "-"}, "--version must be a number"},
      {{"--version", "++1"}, "--version must be a number"},
      {{"--version", " 1"}, "--version must be a number"},
      {{"--version", "18446744073709551616"}, "--version must be a number"},
      {{"--version", "99999999999999999999"}, "--version must be a number"},
      // The first error ends parsing.
      {{"a", "b", "--version"}, "unexpected argument: b"},
  };
  for (const auto& [args, message] : cases) {
    const auto parsed = parse(args);
    // A refusal must carry both the exact message and a reason for which shows_usage holds.
    ASSERT_FALSE(parsed.has_value()) << message;
    EXPECT_EQ(failure_text(parsed.error()), message);
    // Every argument error is followed by the usage text.
    EXPECT_TRUE(shows_usage(parsed.error().what)) << message;
  }
}

// A non-empty XDG_DATA_HOME gives XDG_DATA_HOME/velmorin-vault/config.json. Otherwise a non-empty
// HOME gives HOME/.local/share/velmorin-vault/config.json. Otherwise the result is
// no_config_location, and an empty variable counts as unset.
TEST(CliArgs, DefaultConfigurationLocation) {
  struct Env {
    const char* xdg;
    const char* home;
    const char* expected;  // nullptr: no location
  };
  const std::vector<Env> cases = {
      {"/x", "/h", "/x/velmorin-vault/config.json"},
      {"", "/h", "/h/.local/share/velmorin-vault/config.json"},
      {nullptr, "/h", "/h/.local/share/velmorin-vault/config.json"},
      {nullptr, "", nullptr},
      {"", nullptr, nullptr},
      {nullptr, nullptr, nullptr},
  };
  // nullptr unsets the variable, so unset and empty are tested separately.
  const auto set = [](const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  };
  // HOME is changed in this process's environment, so it is saved here and restored after the
  // loop.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    const auto location = config_location(Options{});
    if (c.expected == nullptr) {
      ASSERT_FALSE(location.has_value());
      EXPECT_EQ(location.error(), CommandFault::no_config_location);
    } else {
      ASSERT_TRUE(location.has_value());
      EXPECT_EQ(location->string(), c.expected);
    }
    // --config wins over every variable, unchanged.
    Options given;
    // The --config path is returned as given, without resolving "..", whatever the environment
    // holds.
    given.config = "rel/../c.json";
    EXPECT_EQ(config_location(given)->string(), "rel/../c.json");
  }
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", saved_home.c_str(), 1);
}

}  // namespace
}  // namespace velmorin::cli
