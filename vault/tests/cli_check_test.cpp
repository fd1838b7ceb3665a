// check against vaults with one thing wrong at a time: the report must name
// what is wrong precisely, give the remedy, exit 1, and change nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cli/check.hpp"
#include "loopback_service.hpp"
#include "one_call_store.hpp"
#include "owner_vault.hpp"
#include "velmorin/random_bytes/app.hpp"
#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/os_random.hpp"
#include "velmorin/random_bytes/storage.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/random_bytes/remote.hpp"
#include "velmorin/test_support/config_mutations.hpp"

namespace velmorin::test {
namespace {

class Check : public OwnerVault {
 protected:
  // check needs no terminal: both ends are pipes.
  OwnerResult check(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"check"};
    args.insert(args.end(), extra.begin(), extra.end());
    return owner(args, "", false, false);
  }
  std::string config_with(std::string_view middle) const {
    return R"({"state_dir":")" + state_.string() + R"(",)" + std::string(middle) + "}";
  }
  std::string private_store() const {
    return R"("store":{"backend":"private_file","directory":")" + keys_.string() + R"("})";
  }
  // Every file name and content under the vault's root, to prove nothing changed.
  std::vector<std::string> snapshot() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      struct stat st {};
      ::lstat(e.path().c_str(), &st);
      out.push_back(e.path().string() + " " + std::to_string(st.st_mode) + " " +
                    (e.is_regular_file() ? read_file(e.path()) : ""));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

constexpr std::string_view pin_key = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE";

TEST_F(Check, AHealthyVaultPasses) {
  add_secret("agent_a", 1, {1, 2, 3});
  const auto before = snapshot();
  const auto result = check();
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out,
            "ok      configuration " + config_.string() + " (private_file, local_only)\n" +
                "ok      state directory " + state_.string() + " (mode 0700, yours)\n" +
                "ok      private-file directory " + keys_.string() + " (mode 0700, yours)\n" +
                "ok      remote settings: not used in local_only mode\n" +
                "ok      journal: 1 of 10000 records\n" +
                "ok      private-file directory: the journal's 1 saved secret is there, and "
                "nothing else in its naming\n");
  EXPECT_EQ(snapshot(), before);  // no .lock created, nothing rewritten
}

// One mistake per configuration; the report names it as written here.
TEST_F(Check, ConfigurationMistakesAreNamed) {
  const std::string store = private_store();
  const std::string endpoint(config::builtin_endpoint());
  const std::string remote = R"("remote":{"url":")" + endpoint +
                             R"(","api_key_env":"VELMORIN_API_KEY","pins":[{"public_key":")" +
                             std::string(pin_key) + R"(","firmware_digests":[")" +
                             std::string(pin_key) + R"("]}]})";
  const std::string valid = config_with(store + R"(,"label_prefix":"a","mode":"local_only")");
  struct Case {
    std::string text;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"{\"state_dir\": \"/x\",\n  \"mode\" \"local_only\"}",
       "JSON syntax error at line 2, column 21: syntax error while parsing object separator - "
       "unexpected string literal; expected ':'"},
      {"{\n\n   ,}", "JSON syntax error at line 3, column 4: "},
      {"", "JSON syntax error at line 1, column 1: "},
      {"\xEF\xBB\xBF{}", "the file starts with a byte-order mark; save it as UTF-8 without one"},
      {"[1]", "the file must hold one JSON object, not an array"},
      {config_with(store + R"(,"label_prefix":"agent_","mode":"local_only","moed":1)"),
       "unknown key \"moed\" at the top level (the keys are state_dir, store, label_prefix, mode, "
       "remote, tools and recipes)"},
      {config_with(store + R"(,"label_prefix":"agent_","mode":"local_only","mode":"x")"),
       "repeated key \"mode\" (each key may appear once per object)"},
      {config_with(store + R"(,"label_prefix":"agent_")"), "missing key \"mode\" at the top level"},
      {config_with(store + R"(,"label_prefix":"agent_","mode":"fast")"),
       "mode \"fast\" is not one of local_only, remote_required or remote_preferred"},
      {config_with(store + R"(,"label_prefix":"agent_","mode":7)"),
       "mode must be a string (local_only, remote_required or remote_preferred), not a number"},
      {config_with(store + R"(,"label_prefix":["a"],"mode":"local_only")"),
       "label_prefix must be a string (letters, digits, _ and -), not an array"},
      {config_with(store + R"(,"label_prefix":"a b","mode":"local_only")"),
       "label_prefix must be 1 to 64 characters of letters, digits, _ and -, not a value that is "
       "not a name"},
      {R"({"state_dir":"state",)" + store + R"(,"label_prefix":"agent_","mode":"local_only"})",
       "state_dir must be an absolute path (starting with /), not \"state\""},
      {config_with(
           R"("store":{"backend":"private_file","directory":"keys"},"label_prefix":"a","mode":"local_only")"),
       "store.directory must be an absolute path (starting with /), not \"keys\""},
      {config_with(R"("store":{"backend":"private_file"},"label_prefix":"a","mode":"local_only")"),
       "missing key \"directory\" in store"},
      {config_with(
           R"("store":{"backend":"private_file","directory":"/k","dir":"/k"},"label_prefix":"a","mode":"local_only")"),
       "unknown key \"dir\" in store (the keys are backend and directory)"},
      {config_with(R"("store":{"backend":"keepass"},"label_prefix":"a","mode":"local_only")"),
       "unknown backend \"keepass\" in store (the backends are private_file, "
       "windows_credential_manager, macos_keychain or linux_secret_service)"},
      {config_with(R"("store":"linux_secret_service","label_prefix":"a","mode":"local_only")"),
       "store must be an object such as {\"backend\": \"linux_secret_service\"}, not a string"},
      {config_with(store + R"(,"label_prefix":"a","mode":"remote_required")"),
       "mode remote_required needs a \"remote\" section (url, api_key_env and pins)"},
      {config_with(
           store +
           R"(,"label_prefix":"a","mode":"remote_required","remote":{"url":"https://elsewhere.example/","api_key_env":"K","pins":[]})"),
       "remote.url must be " + endpoint + ", not a value that is not a name"},
      {config_with(store + R"(,"label_prefix":"a","mode":"remote_required","remote":{"url":")" +
                   endpoint + R"(","api_key_env":"K","pins":[]})"),
       "remote.pins must hold 1 to 16 pins, not 0"},
      {config_with(store + R"(,"label_prefix":"a","mode":"remote_required","remote":{"url":")" +
                   endpoint +
                   R"(","api_key_env":"K","pins":[{"public_key":"abc","firmware_digests":[]}]})"),
       "remote.pins[0].public_key must be a 32-byte key written as 43 characters of unpadded "
       "URL-safe base64 (and not all zeros)"},
      {config_with(store + R"(,"label_prefix":"a","mode":"remote_required","remote":{"url":")" +
                   endpoint + R"(","api_key_env":"K","pins":[{"public_key":")" +
                   std::string(pin_key) + R"(","firmware_digests":"x"}]})"),
       "remote.pins[0].firmware_digests must be an array of strings, not a string"},
      {config_with(store + R"(,"label_prefix":"a","mode":"remote_required","remote":{"url":")" +
                   endpoint + R"(","api_key_env":"MY-KEY","pins":[]})"),
       "remote.api_key_env must be a variable name of 1 to 100 letters, digits and _, not "
       "\"MY-KEY\""},
      {config_with(store + R"(,"label_prefix":"a","mode":"remote_required","remote":{"url":")" +
                   endpoint + R"(","api_key_env":"K","pins":[],"pin":1})"),
       "unknown key \"pin\" in remote (the keys are url, api_key_env and pins)"},
      // Refusals that once came without a reason.
      {R"({"state_dir":"/var\u0000x",)" + store + R"(,"label_prefix":"a","mode":"local_only"})",
       "state_dir holds a NUL character (\\u0000), which would end the path there"},
      {config_with(R"("store":{"backend":"private_file","directory":"/)" + std::string(7500, 'k') +
                   R"("},"label_prefix":"a","mode":"local_only")"),
       "store.directory is too long: the journal record of a secret stored there could be larger "
       "than 8192 bytes"},
      {valid + std::string(1, '\0') + "x", "the file holds a NUL byte at line 1, column " +
                                               std::to_string(valid.size() + 1) +
                                               ", which JSON allows only escaped (\\u0000)"},
  };
  for (const auto& c : cases) {
    write_file(config_, c.text);
    const auto result = check();
    const std::string prefix = "failed  configuration " + config_.string() + ": ";
    EXPECT_EQ(result.status, 1) << c.text;
    EXPECT_EQ(result.out.substr(0, prefix.size() + c.reason.size()), prefix + c.reason) << c.text;
    EXPECT_NE(result.out.find("\n        fix: edit the file"), std::string::npos);
    // The diagnosis and the loader (or, for the store's records, the vault)
    // agree that each text is refused.
    const auto parsed = config::Config::parse(c.text);
    EXPECT_FALSE(parsed && app::Vault::create(*parsed)) << c.text;
  }
  // A remote section that is right (with local_only) is no mistake.
  write_file(config_, config_with(store + R"(,"label_prefix":"a","mode":"local_only",)" + remote));
  EXPECT_EQ(check().status, 0);
}

// Whatever the file holds, check names a reason exactly when the loader
// refuses it, and the reason is the loader's own: over random edits of a
// valid file (a fixed seed, so a failure repeats).
TEST_F(Check, NamesAReasonExactlyWhenTheLoaderRefuses) {
  const std::string endpoint(config::builtin_endpoint());
  const std::string bases[] = {
      config_with(private_store() + R"(,"label_prefix":"agent_","mode":"local_only")"),
      config_with(private_store() +
                  R"(,"label_prefix":"a","mode":"remote_required","remote":{"url":")" + endpoint +
                  R"(","api_key_env":"CHECK_KEY","pins":[{"public_key":")" + std::string(pin_key) +
                  R"(","firmware_digests":[")" + std::string(pin_key) + R"("]}]})"),
  };
  const std::string named = "configuration " + config_.string();
  std::mt19937 random(1217);
  std::size_t accepted = 0;
  for (int round = 0; round < 150; ++round) {
    const std::string text = test::mutate_config(bases[round % 2], random);
    write_file(config_, text);
    const auto result = check();
    const std::string first = result.out.substr(0, result.out.find('\n'));
    const auto loaded = config::Config::parse_with_detail(text);
    if (loaded) {
      EXPECT_TRUE(first.starts_with("ok      " + named + " (")) << text << "\n" << result.out;
      ++accepted;
      continue;
    }
    EXPECT_FALSE(loaded.error().detail.empty()) << text;
    EXPECT_EQ(first, "failed  " + named + ": " + loaded.error().detail) << text;
    EXPECT_EQ(result.status, 1) << text;
    EXPECT_EQ(result.out.find(test::mutation_marker), std::string::npos) << text << "\n"
                                                                         << result.out;
  }
  EXPECT_GT(accepted, 0u);
}

// --config may name any file. What check says of its content is a name at
// most (letters, digits, _ and -), cut after 32 characters; any other text is
// described without being echoed, and so is which control character a string
// holds. Every run of 8 bytes of each secret-looking part is looked for.
TEST_F(Check, ConfigurationTextIsEchoedOnlyAsAShortName) {
  const std::string store = private_store();
  const std::string endpoint(config::builtin_endpoint());
  const std::string pem_body[] = {
      "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW",
      "QyNTUxOQAAACDq+7F0Wk3n/9Qz1r8XvLhT2m0bC4yJ5eAfR6pNsGdUiwAAAJg1vT2oNb09",
      "qAAAAAtzc2gtZWQyNTUxOQAAACDq+7F0Wk3n/9Qz1r8XvLhT2m0bC4yJ5eAfR6pNsGdUiw=="};
  const std::string token = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYzEXAMPLEKEY/7Hq2+9sdf";
  const std::string name_token = "velm_Xq7Lm2Pz9Rt4Wv8Ks3Nd6Bf1Hj5Gc0Ya2Ue7Io4Tr";
  struct Case {
    std::string what;
    std::string text;
    std::vector<std::string> secrets;  // none of their 8-byte runs may appear
    std::string reason;                // the finding, in full
  };
  const std::vector<Case> cases = {
      {"a private key file",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n" + pem_body[0] + "\n" + pem_body[1] + "\n" +
           pem_body[2] + "\n-----END OPENSSH PRIVATE KEY-----\n",
       {pem_body[0], pem_body[1], pem_body[2]},
       "JSON syntax error at line 1, column 2: syntax error while parsing value - invalid "
       "number; expected digit after '-'"},
      {"control characters in a string",
       "{\"session\": \"Zq8+Lm2/\x01Xp\tT0k3n==\"}",
       {"Zq8+Lm2/", "Xp\tT0k3n", "\x01", "U+0001", "SOH"},
       "JSON syntax error at line 1, column 22: syntax error while parsing value - invalid "
       "string: a control character, which must be escaped"},
      {"a key with spaces",
       R"({"Authorization Bearer 9f2c": "x"})",
       {"Authorization Bearer 9f2c"},
       "unknown key that is not a name at the top level (the keys are state_dir, store, "
       "label_prefix, mode, remote, tools and recipes)"},
      {"a repeated key with spaces",
       R"({"pass phrase": 1, "pass phrase": 2})",
       {"pass phrase"},
       "repeated key that is not a name (each key may appear once per object)"},
      {"a long token-like value",
       config_with(store + R"(,"label_prefix":")" + token + R"(","mode":"local_only")"),
       {token},
       "label_prefix must be 1 to 64 characters of letters, digits, _ and -, not a value that "
       "is not a name"},
      {"a password in the service's address",
       config_with(
           store +
           R"(,"label_prefix":"a","mode":"remote_required","remote":{"url":"https://owner:hunter2-Sw0rdfish@elsewhere.example/","api_key_env":"K","pins":[]})"),
       {"hunter2-Sw0rdfish", "owner:hunter2"},
       "remote.url must be " + endpoint + ", not a value that is not a name"},
      {"a state directory holding a token",
       R"({"state_dir":"tok:)" + token + R"(",)" + store +
           R"(,"label_prefix":"a","mode":"local_only"})",
       {token},
       "state_dir must be an absolute path (starting with /), not a value that is not a name"},
      {"a long name where a word belongs",
       config_with(store + R"(,"label_prefix":"a","mode":")" + name_token + R"(")"),
       {name_token.substr(32)},
       "mode \"" + name_token.substr(0, 32) +
           "\"... is not one of local_only, remote_required or remote_preferred"},
      {"a misspelt key",
       config_with(
           R"("store":{"backend":"private_file","directory":"/k","backnd":1},"label_prefix":"a","mode":"local_only")"),
       {},
       "unknown key \"backnd\" in store (the keys are backend and directory)"},
  };
  for (const auto& c : cases) {
    write_file(config_, c.text);
    const auto result = check();
    const std::string prefix = "failed  configuration " + config_.string() + ": ";
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.out,
              prefix + c.reason +
                  "\n        fix: edit the file; `man velmorin-vault` describes every key\n")
        << c.what;
    EXPECT_EQ(result.err, "") << c.what;
    for (const std::string& secret : c.secrets) {
      const std::size_t run = std::min<std::size_t>(8, secret.size());
      for (std::size_t at = 0; at + run <= secret.size(); ++at) {
        EXPECT_EQ(result.out.find(secret.substr(at, run)), std::string::npos)
            << c.what << ": " << secret.substr(at, run);
      }
    }
  }
}

TEST_F(Check, FileAndDirectoryProblemsComeWithTheirRemedy) {
  // Each case runs in a fresh vault, so its texts are made after the spoiling.
  struct Case {
    std::function<void()> spoil;
    std::function<std::string()> line;
    std::function<std::string()> fix;
  };
  const std::vector<Case> cases = {
      {[&] { ASSERT_EQ(::chmod(config_.c_str(), 0660), 0); },
       [&] {
         return "failed  configuration " + config_.string() +
                ": is writable by group or others (mode 0660)";
       },
       [&] { return "chmod go-w " + config_.string(); }},
      {[&] { ASSERT_EQ(::chmod(state_.c_str(), 0755), 0); },
       [&] {
         return "failed  state directory " + state_.string() +
                ": has mode 0755; only its owner may have access, and all of it";
       },
       [&] { return "chmod 700 " + state_.string(); }},
      {[&] { ASSERT_EQ(::chmod(keys_.c_str(), 0500), 0); },
       [&] {
         return "failed  private-file directory " + keys_.string() +
                ": has mode 0500; only its owner may have access, and all of it";
       },
       [&] { return "chmod 700 " + keys_.string(); }},
      {[&] { ASSERT_EQ(::rmdir(keys_.c_str()), 0); },
       [&] { return "failed  private-file directory " + keys_.string() + ": does not exist"; },
       [&] { return "mkdir -m 700 " + keys_.string(); }},
      {[&] {
         std::filesystem::rename(state_, root_ / "real");
         std::filesystem::create_directory_symlink(root_ / "real", state_);
       },
       [&] {
         return "failed  state directory " + state_.string() +
                ": is a symbolic link, which the vault does not follow";
       },
       [] { return std::string("set state_dir to the real directory's path"); }},
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    c.spoil();
    const auto result = check();
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find(c.line() + "\n        fix: " + c.fix() + "\n"), std::string::npos)
        << result.out;
  }
  TearDown();
  SetUp();
  const std::string link = (root_ / "link.json").string();
  std::filesystem::create_symlink(config_, link);
  const auto linked =
      run_owner(VELMORIN_VAULT_BIN, {{"check", "--config", link}, env(), false, false, ""});
  EXPECT_NE(linked.out.find("failed  configuration " + link +
                            ": is a symbolic link, which the vault does not follow"),
            std::string::npos);
  const auto missing =
      run_owner(VELMORIN_VAULT_BIN,
                {{"check", "--config", (root_ / "none.json").string()}, env(), false, false, ""});
  EXPECT_EQ(missing.out, "failed  configuration " + (root_ / "none.json").string() +
                             ": the file does not exist\n        fix: run the installer, or "
                             "pass --config with the file's path\n");
  EXPECT_EQ(missing.status, 1);
}

// A path that lstat itself cannot examine is named with the system's error,
// and a loop of links in a parent is not mistaken for the path being a link.
// A path owned by someone else gets the chown that fixes it.
TEST_F(Check, PathsThatCannotBeExaminedOrAreNotOursAreNamed) {
  const std::string through_file = (config_ / "config.json").string();
  std::filesystem::create_directory_symlink(root_ / "loop", root_ / "loop");
  const std::string through_loop = (root_ / "loop" / "config.json").string();
  const std::vector<std::pair<std::string, std::string>> configs = {
      {through_file, "Not a directory"},
      {through_loop, "Too many levels of symbolic links"},
  };
  for (const auto& [path, error] : configs) {
    const auto result =
        run_owner(VELMORIN_VAULT_BIN, {{"check", "--config", path}, env(), false, false, ""});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "failed  configuration " + path + ": cannot be examined (" + error +
                              ")\n        fix: make its directory searchable for you\n");
  }

  const std::string state_through_file = (config_ / "state").string();
  write_file(root_ / "other.json", R"({"state_dir":")" + state_through_file + R"(",)" +
                                       private_store() +
                                       R"(,"label_prefix":"agent_","mode":"local_only"})");
  const auto state =
      run_owner(VELMORIN_VAULT_BIN,
                {{"check", "--config", (root_ / "other.json").string()}, env(), false, false, ""});
  EXPECT_EQ(state.status, 1);
  EXPECT_NE(state.out.find("failed  state directory " + state_through_file +
                           ": cannot be examined (Not a directory)\n        fix: make its parent "
                           "directories searchable for you\n"),
            std::string::npos)
      << state.out;

  if (::geteuid() != 0) return;  // only root can give a file away
  constexpr uid_t other = 4242;
  ASSERT_EQ(::chown(keys_.c_str(), other, static_cast<gid_t>(-1)), 0);
  const auto result = check();
  EXPECT_EQ(result.status, 1);
  const std::string me = std::to_string(::geteuid());
  EXPECT_NE(result.out.find("failed  private-file directory " + keys_.string() +
                            ": is owned by user 4242, not by you (" + me +
                            ")\n        fix: chown " + me + " " + keys_.string() + " (as root)\n"),
            std::string::npos)
      << result.out;
}

// Every record state, a stray temporary file, a record that cannot be read
// and a damaged retired-labels file: the report names the operations that
// did not complete and what stops new secrets.
TEST_F(Check, JournalFindings) {
  add_secret("agent_a", 1, {1});
  add_record(JournalEntry("agent_a", 2, 16).with([](JournalEntry& r) { r.deleted = true; }));
  add_record(JournalEntry("agent_a", 3, 16).with([](JournalEntry& r) {
    r.saved = false;
    r.error = "remote_timeout";
  }));
  add_record(JournalEntry("agent_a", 4, 16).with([](JournalEntry& r) { r.saved = false; }));
  write_file(state_ / ".tmp-00ff", "{");
  const auto before = snapshot();
  auto result = check();
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_NE(result.out.find("ok      journal: 4 of 10000 records (2 can be pruned)\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("note    failed operation: agent_a version 3, operation_id "
                            "op-agent_a-3, error remote_timeout\n"),
            std::string::npos);
  EXPECT_NE(result.out.find("note    incomplete operation: agent_a version 4, operation_id "
                            "op-agent_a-4 (begun and never finished"),
            std::string::npos);
  EXPECT_NE(result.out.find("note    stray temporary file .tmp-00ff (left by an interrupted write"),
            std::string::npos);
  EXPECT_EQ(snapshot(), before);

  write_file(state_ / "op-bad.json", "not json");
  result = check();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("failed  journal record op-bad.json: not a valid record\n"),
            std::string::npos);

  // The labels prune emptied are read as strictly as records: new secrets
  // fail on a damaged file, so check names it.
  std::filesystem::remove(state_ / "op-bad.json");
  write_file(state_ / "retired.json", R"({"labels":{},"floor":0})");
  result = check();
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.out.find("retired.json"), std::string::npos) << result.out;
  write_file(state_ / "retired.json", R"({"labels":{}})");
  result = check();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("failed  journal file retired.json: not valid\n        fix: restore it "
                            "from a backup of the state directory"),
            std::string::npos)
      << result.out;
}

// The recipes' approvals and runs ledger are written through temporary
// files too: one a crash left is a note naming the directory it is in,
// beside the journal's own; the records around it are no finding.
TEST_F(Check, StrayTemporaryFilesOfTheRecipeState) {
  for (const char* sub : {"approvals", "runs"}) {
    std::filesystem::create_directory(state_ / sub);
    std::filesystem::permissions(state_ / sub, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  write_file(state_ / "runs" / "run-op-1.json", "{}\n");
  write_file(state_ / "runs" / ".lock", "");
  write_file(state_ / "runs" / ".tmp-4242-1-run-op-2.json", "{");
  write_file(state_ / "approvals" / ".tmp-4242-0-approval-deliver.json", "{");
  write_file(state_ / ".tmp-00ff", "{");
  const auto before = snapshot();
  const auto result = check();
  EXPECT_EQ(result.status, 0) << result.out;
  const std::string left = " (left by an interrupted write; safe to remove while no vault runs)\n";
  EXPECT_NE(result.out.find("note    stray temporary file .tmp-00ff" + left), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("note    stray temporary file .tmp-4242-0-approval-deliver.json in " +
                            (state_ / "approvals").string() + left),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("note    stray temporary file .tmp-4242-1-run-op-2.json in " +
                            (state_ / "runs").string() + left),
            std::string::npos)
      << result.out;
  EXPECT_EQ(result.out.find("run-op-1.json"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find(".lock"), std::string::npos) << result.out;
  EXPECT_EQ(snapshot(), before);
}

// The journal against each store, read without a secret: a saved secret
// whose key file or item is gone gets the delete line that brings the
// journal in line; a key file or item in the vault's naming without a saved
// record (a deleted record's, another vault's sharing the store, or all of
// them once the journal is lost) is a note that never advises removing it;
// records saved in another store than the configured one are named with
// store_mismatch. Nothing is read, changed or removed.
TEST_F(Check, StoreAgainstTheJournal) {
  for (const bool keyring : {false, true}) {
    SCOPED_TRACE(keyring ? "Secret Service" : "private files");
    if (keyring && std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
      const char* skip = std::getenv("VELMORIN_SKIP_SECRET_SERVICE");
      if (skip != nullptr && std::string_view(skip) == "1") continue;
      FAIL() << "no session bus: run under scripts/with-keyring.sh";
    }
    for (const auto& e : std::filesystem::directory_iterator(state_)) std::filesystem::remove(e);
    for (const auto& e : std::filesystem::directory_iterator(keys_)) std::filesystem::remove(e);
    std::array<std::uint8_t, 6> salt{};
    ASSERT_TRUE(os_random(salt));
    const std::string tag = crypto::to_hex(salt);
    const std::string kept = "agent_k" + tag;
    const std::string gone = "agent_g" + tag;
    const std::string moved = "agent_m" + tag;
    // Sorts before the names of other tests' items in a shared keyring.
    const std::string orphan = "0orphan" + tag + "#1";
    const config::Store store = keyring ? config::Store{config::LinuxSecretService{}}
                                        : config::Store{config::PrivateFile{keys_}};
    if (keyring) {
      write_file(config_, config_with(R"("store":{"backend":"linux_secret_service"},)"
                                      R"("label_prefix":"agent_","mode":"local_only")"));
    } else {
      write_file(config_,
                 config_with(private_store() + R"(,"label_prefix":"agent_","mode":"local_only")"));
    }
    const std::vector<std::uint8_t> bytes(16, 0x42);
    for (const std::string& entry : {kept + "#1", kept + "#2", orphan}) {
      ASSERT_TRUE(test::one_call::save(store, entry, bytes).has_value()) << entry;
    }
    auto in_store = [&](const std::string& label, std::uint64_t version) {
      return JournalEntry(label, version, 16).with([&](JournalEntry& r) {
        if (keyring) {
          r.backend = "linux_secret_service";
          r.reference = "vault:velmorin-vault/" + storage::entry_name(label, version);
        }
      });
    };
    add_record(in_store(kept, 1));
    add_record(in_store(kept, 2).with([](JournalEntry& r) { r.deleted = true; }));
    add_record(in_store(gone, 1));
    // Saved in another store: another private directory, or private files
    // while the keyring is configured.
    const std::filesystem::path old_keys = root_ / "old-keys";
    add_record(JournalEntry(moved, 1, 16).with([&](JournalEntry& r) {
      r.reference = ((keyring ? keys_ : old_keys) / (moved + "#1.key")).string();
    }));

    const auto before = snapshot();
    auto result = check();
    EXPECT_EQ(result.status, 1) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(snapshot(), before);
    const std::string where =
        keyring ? "its Secret Service item (service velmorin-vault, username " + gone + "#1)"
                : "its key file " + (keys_ / (gone + "#1.key")).string();
    EXPECT_NE(result.out.find("failed  secret " + gone + " version 1, operation_id op-" + gone +
                              "-1: " + where +
                              " is missing, though the journal says it was saved; reveal fails "
                              "with secret_missing_from_store\n        fix: velmorin-vault "
                              "delete " +
                              gone + " --version 1 --config " + config_.string() +
                              " (marks the record deleted; the secret itself is gone)\n"),
              std::string::npos)
        << result.out;
    const std::string mismatch =
        keyring ? "failed  1 saved secret (" + moved +
                      " version 1) saved in the private directory " + keys_.string() +
                      "; the configuration names the Linux Secret Service, so reveal, totp, "
                      "totp-qr and delete refuse it with store_mismatch\n        fix: put the "
                      "earlier store back in the configuration\n"
                : "failed  1 saved secret (" + moved +
                      " version 1) saved in the private directory " + old_keys.string() +
                      "; the configuration names the private directory " + keys_.string() +
                      ", so reveal, totp, totp-qr and delete refuse it with store_mismatch\n"
                      "        fix: if you moved the files to the configured directory, run: "
                      "velmorin-vault relocate --from " +
                      old_keys.string() + " --config " + config_.string() +
                      "; otherwise put the earlier store back in the configuration\n";
    EXPECT_NE(result.out.find(mismatch), std::string::npos) << result.out;
    // Only the saved record's own entry counts as this vault's.
    EXPECT_EQ(result.out.find(kept + "#1"), std::string::npos) << result.out;
    auto note_of = [&](const OwnerResult& r) {
      const std::string opening =
          keyring ? "note    Secret Service items: " : "note    private-file directory: ";
      const auto at = r.out.find(opening);
      return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
    };
    std::string note = note_of(result);
    EXPECT_NE(note.find(keyring ? " with service velmorin-vault without a saved record in this "
                                  "journal ("
                                : "2 key files without a saved record in this journal ("),
              std::string::npos)
        << result.out;
    EXPECT_NE(note.find(orphan), std::string::npos) << note;
    EXPECT_NE(note.find(kept + "#2"), std::string::npos) << note;
    EXPECT_NE(note.find("possibly another vault's"), std::string::npos) << note;
    for (const std::string advice : {"delete", "remove", "rm ", "clear"}) {
      EXPECT_EQ(note.find(advice), std::string::npos) << note;
    }

    // A lost journal: every entry is without a record, which is no failure.
    for (const auto& e : std::filesystem::directory_iterator(state_)) std::filesystem::remove(e);
    result = check();
    note = note_of(result);
    EXPECT_NE(note.find(kept + "#1"), std::string::npos) << result.out;
    EXPECT_NE(note.find(orphan), std::string::npos) << result.out;
    EXPECT_NE(note.find("or this vault's from a journal that was lost"), std::string::npos) << note;
    if (!keyring) {
      EXPECT_EQ(result.status, 0) << result.out;
    }
    EXPECT_EQ(result.out.find("failed  secret"), std::string::npos) << result.out;

    for (const std::string& entry : {kept + "#1", kept + "#2", orphan}) {
      EXPECT_TRUE(test::one_call::read(store, entry).has_value()) << entry;
      (void)test::one_call::remove(store, entry);
    }
  }
}

TEST_F(Check, AFullJournalPointsToPrune) {
  for (std::uint64_t v = 1; v <= 10000; ++v) {
    add_record(JournalEntry("agent_a", v, 16).with([](JournalEntry& r) {
      r.saved = false;
      r.error = "remote_unavailable";
    }));
  }
  const auto result = check();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("failed  journal: 10000 of 10000 records; new secrets fail with "
                            "state_capacity_reached\n        fix: run `velmorin-vault prune` (it "
                            "can remove 10000 records)\n"),
            std::string::npos)
      << result.out.substr(0, 400);
}

// The API key is tested and never printed; no request is made without
// --online.
TEST_F(Check, RemoteSettings) {
  const std::string endpoint(config::builtin_endpoint());
  write_file(
      config_,
      config_with(private_store() +
                  R"(,"label_prefix":"a","mode":"remote_required","remote":{"url":")" + endpoint +
                  R"(","api_key_env":"CHECK_KEY","pins":[{"public_key":")" + std::string(pin_key) +
                  R"(","firmware_digests":[")" + std::string(pin_key) + R"("]}]})"));
  const std::string good = "velm_" + std::string(43, 'Q');
  const std::string bad = "velm_" + std::string(42, 'Q') + "!";
  struct Case {
    std::optional<std::string> key;
    std::string line;
    int status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "failed  API key variable CHECK_KEY: not set in this environment\n", 1},
      {bad, "failed  API key variable CHECK_KEY: set, but not a well-formed key", 1},
      {good, "ok      API key variable CHECK_KEY: set and well formed\n", 0},
  };
  for (const auto& c : cases) {
    auto environment = env();
    if (c.key) environment.push_back("CHECK_KEY=" + *c.key);
    const auto result =
        run_owner(VELMORIN_VAULT_BIN,
                  {{"check", "--config", config_.string()}, environment, false, false, ""});
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_NE(result.out.find(c.line), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("ok      remote settings: the endpoint is the built-in one; 1 "
                              "pin with 1 firmware digest parse\n"),
              std::string::npos);
    EXPECT_NE(result.out.find("note    remote service: not contacted (add --online to make one "
                              "exchange)\n"),
              std::string::npos);
    if (c.key) {
      EXPECT_EQ(result.out.find(c.key->substr(5)), std::string::npos);
      EXPECT_EQ(result.err.find(c.key->substr(5)), std::string::npos);
    }
  }
  EXPECT_TRUE(remote::well_formed_api_key(good));
  EXPECT_FALSE(remote::well_formed_api_key(bad));
  EXPECT_FALSE(remote::well_formed_api_key(good + "Q"));
  EXPECT_FALSE(remote::well_formed_api_key("velx_" + std::string(43, 'Q')));
}

// --online makes one real exchange with the loopback sealing service: a
// pinned device passes, an unpinned one is named.
TEST_F(Check, OnlineMakesOneExchange) {
  if (!test::built_for_test_service()) GTEST_SKIP() << "not built for the loopback service";
  test::SealedService service;
  service.reset();
  const auto& ready = service.info();
  const std::string endpoint(config::builtin_endpoint());
  const auto config_for = [&](const std::string& key) {
    return config_with(
        private_store() + R"(,"label_prefix":"a","mode":"remote_required","remote":{"url":")" +
        endpoint + R"(","api_key_env":"CHECK_KEY","pins":[{"public_key":")" + key +
        R"(","firmware_digests":[")" + ready["fw_digest"].get<std::string>() + R"("]}]})");
  };
  auto environment = env();
  environment.push_back("CHECK_KEY=velm_" + std::string(43, 'K'));
  struct Case {
    std::string key;
    std::string line;
    int status;
  };
  const std::vector<Case> cases = {
      {ready["device_pk"].get<std::string>(),
       "ok      remote service: one exchange answered by a pinned device with approved "
       "firmware\n",
       0},
      {std::string(pin_key),
       "failed  remote service: one exchange failed with untrusted_device: ", 1},
  };
  for (const auto& c : cases) {
    write_file(config_, config_for(c.key));
    const auto before = service.requests().size();
    const auto result = run_owner(
        VELMORIN_VAULT_BIN,
        {{"check", "--online", "--config", config_.string()}, environment, false, false, ""});
    EXPECT_EQ(result.status, c.status) << result.out;
    EXPECT_NE(result.out.find(c.line), std::string::npos) << result.out;
    EXPECT_EQ(service.requests().size(), before + 1);
    // Nothing was stored or journaled.
    EXPECT_TRUE(std::filesystem::is_empty(keys_));
    EXPECT_TRUE(std::filesystem::is_empty(state_));
  }
  // Without --online no request is sent.
  const auto before = service.requests().size();
  EXPECT_EQ(run_owner(VELMORIN_VAULT_BIN,
                      {{"check", "--config", config_.string()}, environment, false, false, ""})
                .status,
            0);
  EXPECT_EQ(service.requests().size(), before);
}

bool is_user_bus_socket() {
  const std::string path = "/run/user/" + std::to_string(::geteuid()) + "/bus";
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid();
}

// The store is looked at from here and from the environment an MCP client
// gives: without DBUS_SESSION_BUS_ADDRESS only the user bus is tried.
TEST_F(Check, SecretServiceFromBothEnvironments) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) {
    const char* skip = std::getenv("VELMORIN_SKIP_SECRET_SERVICE");
    if (skip != nullptr && std::string_view(skip) == "1") GTEST_SKIP();
    FAIL() << "no session bus: run under scripts/with-keyring.sh";
  }
  write_file(config_, config_with(R"("store":{"backend":"linux_secret_service"},)"
                                  R"("label_prefix":"a","mode":"local_only")"));
  auto environment = env();
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + std::string(address));
  const auto result = run_owner(
      VELMORIN_VAULT_BIN, {{"check", "--config", config_.string()}, environment, false, false, ""});
  EXPECT_NE(result.out.find("ok      Secret Service from this environment: the default "
                            "collection exists and is unlocked\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(" with service velmorin-vault, no entry name on more than one\n"),
            std::string::npos)
      << result.out;
  const std::string stripped =
      "Secret Service from an MCP client's environment (HOME, LOGNAME, PATH, SHELL, TERM, USER "
      "only): ";
  if (is_user_bus_socket()) {
    EXPECT_NE(result.out.find(stripped), std::string::npos) << result.out;
  } else {
    // The bus is reachable from here only through the variable: a note with
    // the entry's "env" line, not a failure.
    EXPECT_NE(result.out.find("note    " + stripped + "no session bus is reachable; the bus is "
                              "reachable only through this shell's DBUS_SESSION_BUS_ADDRESS, so "
                              "the server's entry in your MCP client's configuration needs "
                              "\"env\": { \"DBUS_SESSION_BUS_ADDRESS\": \"" +
                              std::string(address) + "\" }\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.out.find("failed  "), std::string::npos) << result.out;
    EXPECT_EQ(result.status, 0);
  }

  // With no bus at all, both probes say so.
  auto no_bus = env();
  std::erase_if(no_bus,
                [](const std::string& v) { return v.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
  no_bus.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root_ / "none").string());
  const auto without = run_owner(
      VELMORIN_VAULT_BIN, {{"check", "--config", config_.string()}, no_bus, false, false, ""});
  EXPECT_NE(without.out.find("failed  Secret Service from this environment: no session bus is "
                             "reachable\n"),
            std::string::npos)
      << without.out;
  EXPECT_EQ(without.status, 1);
}

// An address the store client never opens is named as such, whatever bus
// answers elsewhere.
TEST_F(Check, BusAddressesTheVaultRefuses) {
  write_file(config_, config_with(R"("store":{"backend":"linux_secret_service"},)"
                                  R"("label_prefix":"a","mode":"local_only")"));
  for (const std::string address :
       {"tcp:host=127.0.0.1,port=9", "autolaunch:", "unix:tmpdir=/tmp", "/tmp/dbus-NotAnAddress"}) {
    auto environment = env();
    std::erase_if(environment,
                  [](const std::string& v) { return v.starts_with("DBUS_SESSION_BUS_ADDRESS="); });
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    const auto result =
        run_owner(VELMORIN_VAULT_BIN,
                  {{"check", "--config", config_.string()}, environment, false, false, ""});
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.out.find("failed  Secret Service from this environment: the session bus "
                              "address " +
                              address +
                              " is not one the vault connects to: it takes only unix:path= and "
                              "unix:abstract= entries (never tcp:, autolaunch: or launchd:)\n"
                              "        fix: set DBUS_SESSION_BUS_ADDRESS to the unix: address of "
                              "your own session bus\n"),
              std::string::npos)
        << result.out;
  }
}

TEST_F(Check, StoresThisSystemLacks) {
  write_file(config_, config_with(R"("store":{"backend":"macos_keychain"},)"
                                  R"("label_prefix":"a","mode":"local_only")"));
  const auto result = check();
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.out.find("failed  store macos_keychain: cannot store secrets on this system\n"
                            "        fix: set store.backend to linux_secret_service or "
                            "private_file\n"),
            std::string::npos);
}

}  // namespace
}  // namespace velmorin::test
