// A failed owner command through the binary: its fixed first line, then the
// owner's line naming what is wrong, where (the path or the configuration
// key) and, after "fix:", what mends it. One vault per case, spoilt the way
// an owner's afternoon spoils it; terminal-only commands run in a real
// pseudo-terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "owner_vault.hpp"
#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/journal.hpp"

namespace velmorin::test {
namespace {

// Declared ahead because RemedyCase's arrange step takes a CliRemedy& while CliRemedy's own
// parameter type is RemedyCase.
class CliRemedy;

// One parameter of the suite. The test looks up the command named by args.front(), so every case
// needs at least one argument that names a known command.
struct RemedyCase {
  std::string name;
  std::function<void(CliRemedy&)> arrange;
  std::vector<std::string> args;  // --config follows
  // If this text, once placed and given the prefix, ends in ": ", only the start of the first line
  // is compared. For example, "unsuitable_secret: " accepts any detail after the colon.
  std::string first;              // the fixed first line, without the prefix
  // Pieces of the second line in order: the place, the fault, then the fix.
  std::vector<std::string> second;
  // The default of 1 covers the failures inside a vault. Cases the configuration loader refuses
  // (trailing comma, unknown mode, missing file, loose permissions) set 2.
  int status = 1;
};

// These using-declarations make the OwnerVault helpers public on this fixture, so the arrange
// lambdas in the free-standing case table can call them on the fixture.
class CliRemedy : public OwnerVault, public ::testing::WithParamInterface<RemedyCase> {
 public:
  using OwnerVault::add_record;
  using OwnerVault::add_secret;
  using OwnerVault::write_file;
  // These accessors give the arrange lambdas the vault's paths, because the lambdas are not
  // members of the fixture.
  const std::filesystem::path& config() const { return config_; }
  const std::filesystem::path& state() const { return state_; }
  const std::filesystem::path& keys() const { return keys_; }
  // Forwards to key_path so a case can remove or replace the file of one exact label and version,
  // for example agent_a version 1.
  std::filesystem::path key(const std::string& label, std::uint64_t version) const {
    return key_path(label, version);
  }
  // The exit status of a command that needs no terminal.
  int ran(std::vector<std::string> args) const {
    // Passes no typed input and both terminal flags false. Commands that need a terminal cannot be
    // set up through this.
    return owner(std::move(args), "", false, false).status;
  }
  // The journal's lock, held as a running server holds it during a call.
  void hold_journal() {
    // The journal is opened in this process and moved into held_, so the lock stays held while the
    // command under test runs in its own process. On failure the ASSERT only leaves this helper.
    auto journal = journal::Journal::open(state_);
    ASSERT_TRUE(journal.has_value());
    held_.emplace(std::move(*journal));
  }

  // {config}, {state} and {keys} in `text` become this vault's paths.
  std::string placed(std::string text) const {
    // Replaces each of the three placeholders in turn. For example, "chmod 700 {keys}" becomes
    // "chmod 700 " followed by keys_ as a string.
    for (const auto& [name, path] : {std::pair{"{config}", config_}, std::pair{"{state}", state_},
                                     std::pair{"{keys}", keys_}}) {
      // Each search restarts at the front of the text, so every occurrence is replaced, including
      // the two {keys} in one expected line.
      for (auto at = text.find(name); at != std::string::npos; at = text.find(name)) {
        text.replace(at, std::string_view(name).size(), path.string());
      }
    }
    return text;
  }

 private:
  // Empty unless hold_journal ran. It lives as long as the fixture, so the journal it holds does
  // too.
  std::optional<journal::Journal> held_;
};

// A failed chmod records the path. Being an ASSERT in a helper, it returns only from this
// function, and the calling lambda keeps going.
void chmod_or_fail(const std::filesystem::path& path, mode_t mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A configuration whose last member ends in a comma: the loader stops at the
// closing brace on line 6.
std::string trailing_comma(const CliRemedy& vault) {
  return "{\n  \"state_dir\": \"" + vault.state().string() +
         "\",\n  \"store\": {\"backend\": \"private_file\", \"directory\": \"" +
         vault.keys().string() +
         "\"},\n  \"label_prefix\": \"agent_\",\n  \"mode\": \"local_only\",\n}\n";
}

// Each case's name becomes its test name through the INSTANTIATE lambda at the end of the file, so
// names must be unique identifiers.
const std::vector<RemedyCase> remedy_cases = {
    {"TrailingComma",
     [](CliRemedy& v) { v.write_file(v.config(), trailing_comma(v)); },
     {"list"},
     "invalid_config ({config})",
     {"configuration {config}: ", "line 6, column 1", "; fix: edit the file"},
     2},
    {"UnknownMode",
     [](CliRemedy& v) {
       // A well-formed file whose mode value is not one the loader accepts, so the second line has
       // to name the key "mode".
       v.write_file(v.config(), vault_config_text(v.state(), v.keys(), "remote_only"));
     },
     {"add", "agent_a"},
     "invalid_config ({config})",
     {"configuration {config}: ", "mode", "; fix: edit the file"},
     2},
    {"NoConfiguration",
     [](CliRemedy& v) { std::filesystem::remove(v.config()); },
     {"reveal", "agent_a"},
     "config_unreadable ({config})",
     {"configuration {config}: the file does not exist; fix: run the installer, or pass --config "
      "with the file's path"},
     2},
    {"ConfigurationWritableByGroup",
     [](CliRemedy& v) { chmod_or_fail(v.config(), 0664); },
     {"list", "--json"},
     "unsafe_config_permissions ({config})",
     {"configuration {config}: is writable by group or others (mode 0664); fix: chmod go-w "
      "{config}"},
     2},
    {"StateDirectoryRemoved",
     [](CliRemedy& v) { std::filesystem::remove_all(v.state()); },
     {"list"},
     "state_directory_unavailable: see the vault README",
     {"state directory {state}: does not exist; fix: mkdir -m 700 {state}"}},
    {"StateDirectoryOpenToOthers",
     [](CliRemedy& v) { chmod_or_fail(v.state(), 0755); },
     {"generate", "agent_new", "--bytes", "16"},
     "unsafe_state_directory: see the vault README",
     {"state directory {state}: has mode 0755; only its owner may have access, and all of it; "
      "fix: chmod 700 {state}"}},
    {"BrokenRecord",
     [](CliRemedy& v) { v.write_file(v.state() / "op-broken.json", "{"); },
     {"list"},
     "invalid_state: see the vault README",
     {"journal record {state}/op-broken.json: not a valid record; fix: move it out of the state "
      "directory"}},
    {"SecretsDirectoryOpenToOthers",
     [](CliRemedy& v) {
       // The secret is saved while the directory is still private. Only afterwards is the
       // directory opened to 0755, so the refusal comes from the mode and not from a missing file.
       v.add_secret("agent_a", 1, {1, 2, 3});
       chmod_or_fail(v.keys(), 0755);
     },
     {"reveal", "agent_a"},
     "storage_failed: a private file refused the write (locked or unavailable)",
     {"private-file directory {keys}: has mode 0755; only its owner may have access, and all of "
      "it; fix: chmod 700 {keys}"}},
    {"KeyFileReplacedByADirectory",
     [](CliRemedy& v) {
       // Once the file is gone, a directory takes its exact path, so the store finds something at
       // the path that is not a regular file.
       v.add_secret("agent_a", 1, seed20);
       std::filesystem::remove(v.key("agent_a", 1));
       std::filesystem::create_directory(v.key("agent_a", 1));
     },
     {"totp", "agent_a"},
     "storage_failed: a private file refused the write (locked or unavailable)",
     {"key file {keys}/agent_a#1.key: is not a regular file",
      "; fix: move it away and put the secret's file back from a backup"}},
    {"DeleteWithTheSecretsDirectoryOpen",
     [](CliRemedy& v) {
       // 0750 opens the directory only to its group, and that alone must still be refused.
       v.add_secret("agent_a", 1, {1});
       chmod_or_fail(v.keys(), 0750);
     },
     {"delete", "agent_a", "--version", "1"},
     "storage_failed: a private file refused the write (locked or unavailable)",
     {"private-file directory {keys}: has mode 0750", "fix: chmod 700 {keys}"}},
    {"JournalHeldByAnotherProcess",
     [](CliRemedy& v) {
       // The secret exists before the lock is taken, so the delete reaches the journal and finds
       // it held.
       v.add_secret("agent_a", 1, {1});
       v.hold_journal();
     },
     {"delete", "agent_a", "--version", "1"},
     "vault_busy: another vault operation is running; retry with the same operation_id",
     {"another vault process holds the journal's lock in {state}",
      "fix: run the command again once it is done"}},
    {"RevealOfADeletedVersion",
     [](CliRemedy& v) {
       // Version 1 exists only as a deleted record, and version 2 is saved. The fix therefore has
       // to point at version 2.
       v.add_record(JournalEntry("agent_a", 1, 3).with([](JournalEntry& r) { r.deleted = true; }));
       v.add_secret("agent_a", 2, {1, 2, 3});
     },
     {"reveal", "agent_a", "--version", "1"},
     "secret_deleted: the owner deleted the secret this operation_id created; use a new "
     "operation_id",
     {"agent_a version 1 was deleted with `velmorin-vault delete`, and its value with it; fix: "
      "the saved version of agent_a is 2 (add --version N)"}},
    {"VersionNotThere",
     [](CliRemedy& v) {
       // Versions 1 and 3 are saved, so asking for 7 must list exactly "1 and 3".
       v.add_secret("agent_a", 1, {1});
       v.add_secret("agent_a", 3, {1});
     },
     {"public-key", "agent_a", "--version", "7", "--type", "ed25519"},
     "secret_not_found: no saved secret with that label and version; run `velmorin-vault list`",
     {"the journal in {state} has no saved agent_a version 7; fix: the saved versions of agent_a "
      "are 1 and 3"}},
    {"FailedOperation",
     [](CliRemedy& v) {
       // A record that was never saved, with an error word the second line has to repeat.
       v.add_record(JournalEntry("agent_f", 1, 20).with([](JournalEntry& r) {
         r.saved = false;
         r.error = "remote_timeout";
       }));
     },
     {"totp-qr", "agent_f", "--version", "1"},
     "operation_interrupted_or_failed: ",
     {"agent_f version 1 was never saved: its operation failed with remote_timeout",
      "fix: no version of agent_f is saved; `velmorin-vault list --config {config}`"}},
    {"KeyFileRemovedByHand",
     [](CliRemedy& v) {
       // The record still says saved while its file is gone. The fix names the delete that clears
       // it.
       v.add_secret("agent_a", 2, {1, 2});
       std::filesystem::remove(v.key("agent_a", 2));
     },
     {"reveal", "agent_a"},
     "secret_missing_from_store: ",
     {"agent_a version 2: its key file {keys}/agent_a#2.key is missing",
      "fix: velmorin-vault delete agent_a --version 2 --config {config}"}},
    {"LabelWithoutThePrefix",
     [](CliRemedy&) {},
     {"generate", "other_a", "--bytes", "16"},
     "label_prefix_mismatch: label must start with \"agent_\"",
     {"label_prefix in {config} is \"agent_\"", "fix: choose a label such as agent_example"}},
    {"KeyPairOfAShortSecret",
     [](CliRemedy& v) {
       // A 3-byte secret cannot serve as a 32-byte x25519 key.
       v.add_secret("agent_a", 1, {1, 2, 3});
     },
     {"public-key", "agent_a", "--type", "x25519"},
     "unsuitable_secret: ",
     {"agent_a is not 32 bytes long",
      "fix: make one with `velmorin-vault generate agent_a --bytes 32 --config {config}`"}},
    {"KeyPairOfTheOtherType",
     [](CliRemedy& v) {
       // 32 bytes of value 5. The successful x25519 call that follows fixes the version's key type
       // before the ed25519 request.
       v.add_secret("agent_k", 1, std::vector<std::uint8_t>(32, 5));
       // The first key pair made of a version records its type.
       ASSERT_EQ(v.ran({"public-key", "agent_k", "--type", "x25519"}), 0);
     },
     {"public-key", "agent_k", "--type", "ed25519"},
     "key_type_mismatch: ",
     {"agent_k already serves as an x25519 key ({state}/key-types.json records it)",
      "fix: use it as x25519, or make a new 32-byte version with `velmorin-vault generate agent_k "
      "--bytes 32 --config {config}`"}},
    {"RemoteModeWithoutTheKey",
     [](CliRemedy& v) {
       // The same string is used both as the pin's public key and as its firmware digest. The case
       // relies on VELMORIN_UNSET_KEY not being set in the environment.
       const std::string pin = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";
       v.write_file(v.config(),
                    vault_config_text(v.state(), v.keys(), "remote_required",
                                      R"({"url":")" + std::string(config::builtin_endpoint()) +
                                          R"(","api_key_env":"VELMORIN_UNSET_KEY","pins":[)"
                                          R"({"public_key":")" +
                                          pin + R"(","firmware_digests":[")" + pin + R"("]}]})"));
     },
     {"generate", "agent_r", "--bytes", "16"},
     "remote_configuration_error: the vault process has no valid API key in VELMORIN_UNSET_KEY; "
     "the owner must set it in the MCP client's environment",
     {"API key variable VELMORIN_UNSET_KEY: not set in this environment; fix: export "
      "VELMORIN_UNSET_KEY=velm_"}},
    {"StoreThisSystemLacks",
     [](CliRemedy& v) {
       // The file is written by hand because the store names no directory. It picks a backend the
       // second line must call unusable on this system.
       v.write_file(v.config(), "{\"state_dir\":\"" + v.state().string() +
                                    "\",\"store\":{\"backend\":\"macos_keychain\"},"
                                    "\"label_prefix\":\"agent_\",\"mode\":\"local_only\"}");
     },
     {"generate", "agent_a", "--bytes", "16"},
     "storage_failed: the macOS Keychain refused the write (locked or unavailable)",
     {"store.backend macos_keychain in {config}: cannot store secrets on this system; fix: set "
      "store.backend to linux_secret_service or private_file"}},
};

TEST_P(CliRemedy, SecondLineNamesThePlaceAndTheFix) {
  const RemedyCase& c = GetParam();
  // Runs first, so the command acts on the spoilt vault.
  c.arrange(*this);
  // The command name decides whether a terminal is needed. A null here means the table names an
  // unknown command.
  const auto* command = cli::find_command(c.args.front());
  ASSERT_NE(command, nullptr);
  // The terminal-only commands refuse anything else; a confirmation is typed
  // where one is asked for.
  const bool terminal = command->needs_terminal;
  // Only delete asks for a confirmation, answered with the label. For {"delete", "agent_a", ...}
  // the typed text is "agent_a\n".
  const std::string typed = c.args.front() == "delete" ? c.args[1] + "\n" : "";
  // The same flag is passed twice, so a terminal-only command gets a terminal on both sides.
  const auto result = owner(c.args, typed, terminal, terminal);
  EXPECT_EQ(result.status, c.status) << result.err;

  // Everything up to and including the first newline is the first line, and the rest is the
  // second. With no newline, the test cannot split the output and stops.
  const auto end = result.err.find('\n');
  ASSERT_NE(end, std::string::npos) << result.err;
  const std::string first = result.err.substr(0, end + 1);
  const std::string second = result.err.substr(end + 1);
  const std::string expected_first = "velmorin-vault: " + placed(c.first);
  // An expected first line such as "velmorin-vault: unsuitable_secret: " has a detail after it, so
  // only its start is checked.
  if (expected_first.ends_with(": ")) {
    EXPECT_TRUE(first.starts_with(expected_first)) << first;
  } else {
    EXPECT_EQ(first, expected_first + "\n");
  }
  ASSERT_TRUE(second.starts_with("velmorin-vault: ")) << result.err;
  ASSERT_TRUE(second.ends_with("\n")) << second;
  // The only newline must be the final character, which proves stderr ends after exactly two
  // lines.
  EXPECT_EQ(second.find('\n'), second.size() - 1) << "one line: " << second;
  std::size_t at = 0;
  for (const auto& piece : c.second) {
    const auto found = second.find(placed(piece), at);
    ASSERT_NE(found, std::string::npos) << "no \"" << placed(piece) << "\" in order in " << second;
    at = found + placed(piece).size();
  }
  // Checked separately because some cases split the fix into its own piece, such as "fix: chmod
  // 700 {keys}", which would otherwise pass without the leading "; ".
  EXPECT_NE(second.find("; fix: "), std::string::npos) << second;
}

// The Secret Service's default collection locked, in a keyring session of
// its own (locking the shared one would disturb every other test): the line
// says the keyring is locked and how to unlock it, as check does.
TEST(CliRemedyKeyring, LockedKeyring) {
  // Skips only when the variable is exactly "1". Any other value runs the test.
  if (const char* skip = std::getenv("VELMORIN_SKIP_SECRET_SERVICE");
      skip != nullptr && std::string_view(skip) == "1") {
    GTEST_SKIP() << "VELMORIN_SKIP_SECRET_SERVICE=1";
  }
  const VaultDir dir;
  const auto config = dir.path() / "config.json";
  // The configuration gets mode 0600 so the loader's permission check does not fail before the
  // store is reached.
  write_file(config,
             "{\"state_dir\":\"" + dir.state().string() +
                 "\",\"store\":{\"backend\":\"linux_secret_service\"},\"label_prefix\":\"agent_\","
                 "\"mode\":\"local_only\"}",
             0600);
  // Under bash -c, the arguments after the script become $0 and $1. Here $0 is the vault binary
  // and $1 is the configuration path, so exec runs generate only after the Lock call succeeds.
  const std::string lock_then_generate =
      "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
      "org.freedesktop.Secret.Service.Lock "
      "array:objpath:/org/freedesktop/secrets/aliases/default >/dev/null && "
      "exec \"$0\" generate agent_a --bytes 16 --config \"$1\"";
  // The environment is cut down to PATH and HOME, with HOME inside the test directory. Neither
  // terminal flag is set, and nothing is typed.
  const auto result =
      run_owner("/bin/bash", {{VELMORIN_SOURCE_DIR "/scripts/with-keyring.sh", "bash", "-c",
                               lock_then_generate, VELMORIN_VAULT_BIN, config.string()},
                              {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string()},
                              false,
                              false,
                              ""});
  // The full stderr is compared exactly: the storage failure line, then the keyring line with its
  // fix.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "velmorin-vault: storage_failed: the Linux Secret Service refused the write (locked or "
            "unavailable)\n"
            "velmorin-vault: the keyring is locked: the default collection is locked, and the "
            "vault never asks to unlock it; fix: unlock your keyring (log in to the desktop, or "
            "unlock it in your keyring manager)\n");
}

// Names each instance after its case, for example
// Owner/CliRemedy.SecondLineNamesThePlaceAndTheFix/TrailingComma.
INSTANTIATE_TEST_SUITE_P(Owner, CliRemedy, ::testing::ValuesIn(remedy_cases),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace velmorin::test
