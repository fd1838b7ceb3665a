// The owner command line through the real binary: argument errors and their
// output, the configuration location, the failure formats, and `list` with
// redirected input and output.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "owner_vault.hpp"
#include "usage.hpp"

namespace velmorin::test {
namespace {

std::string usage_error(std::string_view message) {
  return "velmorin-vault: " + std::string(message) + "\n\n" + std::string(usage_text()) + "\n";
}

using CliBinary = OwnerVault;

// The grammar itself is tested on the parser (cli_options_test.cpp); here a
// few cases show it wired into the binary: each command's arguments after
// its word go to the one parser, an error is printed with the usage text and
// exit status 2 before the configuration is looked at, and arguments that
// parse (options a command does not use included) reach the configuration
// step. Every case names a configuration that does not exist.
TEST_F(CliBinary, ArgumentGrammar) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string missing = (root_ / "missing.json").string();
  // The loader's code and path, then what check would say of the file.
  const std::string unreadable = "velmorin-vault: config_unreadable (" + missing +
                                 ")\nvelmorin-vault: configuration " + missing +
                                 ": the file does not exist; fix: run the installer, or pass "
                                 "--config with the file's path\n";
  const std::vector<Case> cases = {
      {{"reveal", "a", "b"}, usage_error("unexpected argument: b")},
      {{"list", "--JSON"}, usage_error("unexpected argument: --JSON")},
      {{"delete", "a", "--version", "-1"}, usage_error("--version must be a number")},
      {{"reveal", "a", "--version", "18446744073709551615"}, unreadable},
      {{"list", "--hex", "a", "--light-terminal"}, unreadable},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.begin() + 1, {"--config", missing});
    const auto result = run_owner(VELMORIN_VAULT_BIN, {args, env(), false, false, ""});
    EXPECT_EQ(result.err, c.err) << args[0] << " " << args.back();
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 2);
  }
  // A value option at the end, after the configuration.
  const auto result =
      run_owner(VELMORIN_VAULT_BIN,
                {{"totp-qr", "--config", missing, "a", "--from"}, env(), false, false, ""});
  EXPECT_EQ(result.err, usage_error("--from needs a value"));
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.status, 2);
}

// public-key's own arguments are checked before the vault is asked: a
// missing type, an unknown type or format (with the usage text), and a
// format of the other type. With them right it runs without a terminal.
TEST_F(CliBinary, PublicKeyArguments) {
  add_secret("agent_k", 1, std::vector<std::uint8_t>(32, 9));
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"public-key", "agent_k"},
       "velmorin-vault: public-key needs --type ed25519 or --type x25519\n"},
      {{"public-key", "agent_k", "--type", "rsa"}, usage_error("--type must be ed25519 or x25519")},
      {{"public-key", "agent_k", "--type", "ed25519", "--format", "pem"},
       usage_error("--format must be openssh, base64, hex, wireguard or age")},
      {{"public-key", "agent_k", "--type", "ed25519", "--format", "age"},
       "velmorin-vault: --format age does not fit the key type: ed25519 keys have openssh, base64 "
       "and hex, x25519 keys wireguard, age and hex\n"},
      {{"public-key", "agent_k", "--type", "x25519", "--format", "openssh"},
       "velmorin-vault: --format openssh does not fit the key type: ed25519 keys have openssh, "
       "base64 and hex, x25519 keys wireguard, age and hex\n"},
      {{"public-key", "--type", "x25519"}, usage_error("a label is required")},
  };
  for (const auto& [args, err] : refused) {
    const auto result = owner(args, "", false, false);
    EXPECT_EQ(result.err, err) << args.back();
    EXPECT_EQ(result.out, "") << args.back();
    EXPECT_EQ(result.status, 2) << args.back();
  }
  // Nothing was recorded by the refusals; hex fits both types.
  EXPECT_FALSE(std::filesystem::exists(state_ / "key-types.json"));
  const auto hex =
      owner({"public-key", "agent_k", "--type", "x25519", "--format", "hex"}, "", false, false);
  EXPECT_EQ(hex.status, 0) << hex.err;
  EXPECT_EQ(hex.out.size(), 65U);
  const auto other = owner({"public-key", "agent_k", "--type", "ed25519"}, "", false, false);
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(other.err.starts_with("velmorin-vault: key_type_mismatch: ")) << other.err;
}

TEST_F(CliBinary, ConfigurationLocation) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string path = "PATH=/usr/bin:/bin";
  const auto unreadable = [](const std::string& config) {
    return "velmorin-vault: config_unreadable (" + config + ")\nvelmorin-vault: configuration " +
           config +
           ": the file does not exist; fix: run the installer, or pass --config with the file's "
           "path\n";
  };
  const std::vector<Case> cases = {
      {{path, "XDG_DATA_HOME=/nx", "HOME=/nh"},
       {"list"},
       unreadable("/nx/velmorin-vault/config.json")},
      {{path, "XDG_DATA_HOME=", "HOME=/nh"},
       {"list"},
       unreadable("/nh/.local/share/velmorin-vault/config.json")},
      {{path, "HOME=/nh"},
       {"reveal", "a"},
       unreadable("/nh/.local/share/velmorin-vault/config.json")},
      {{path, "HOME="},
       {"list"},
       "velmorin-vault: no --config given and no default location on this system\n"},
      {{path},
       {"delete", "a"},
       "velmorin-vault: no --config given and no default location on this system\n"},
      // The second --config is the one used.
      {{path},
       {"list", "--config", "/first.json", "--config", "/second.json"},
       unreadable("/second.json")},
  };
  for (const auto& c : cases) {
    const auto result = run_owner(VELMORIN_VAULT_BIN, {c.args, c.env, false, false, ""});
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, 2);
  }
}

TEST_F(CliBinary, DefaultLocationIsLoaded) {
  const auto dir = root_ / "xdg" / "velmorin-vault";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(config_, dir / "config.json");
  const auto result = run_owner(VELMORIN_VAULT_BIN, {{"list"},
                                                     {"PATH=/usr/bin:/bin", "HOME=/nonexistent",
                                                      "XDG_DATA_HOME=" + (root_ / "xdg").string()},
                                                     false,
                                                     false,
                                                     ""});
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "No secrets yet. Labels must start with \"agent_\".\n");
  EXPECT_EQ(result.status, 0);
}

TEST_F(CliBinary, ConfigurationErrorsNameThePath) {
  write_file(config_, "{}");
  for (const std::string command : {"list", "reveal", "delete", "totp-qr"}) {
    const auto result = owner({command, "agent_a"}, "", false, false);
    // The code and the path, then the loader's reason: the first key it missed.
    EXPECT_TRUE(result.err.starts_with("velmorin-vault: invalid_config (" + config_.string() +
                                       ")\nvelmorin-vault: configuration " + config_.string() +
                                       ": "))
        << result.err;
    EXPECT_NE(result.err.find("state_dir"), std::string::npos) << result.err;
    EXPECT_TRUE(
        result.err.ends_with("; fix: edit the file; `man velmorin-vault` describes every key\n"))
        << result.err;
    EXPECT_EQ(result.status, 2);
  }
}

// The commands that show secrets load the configuration first, then refuse
// anything but a terminal, before any label check or journal access.
TEST_F(CliBinary, SecretCommandsRefusePipes) {
  add_secret("agent_a", 1, std::vector<std::uint8_t>(20, 7));
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"reveal", "prints a secret"},
      {"delete", "deletes a secret permanently"},
      {"totp-qr", "shows a secret as a QR code"}};
  for (const auto& [command, action] : commands) {
    for (const auto& [in_tty, out_tty] : {std::pair{false, false}, {true, false}, {false, true}}) {
      const auto result =
          owner({command, "agent_a", "--version", "1"}, "agent_a\n", in_tty, out_tty);
      EXPECT_EQ(result.err, "velmorin-vault: " + command + " " + action +
                                ", so it runs only in an interactive terminal. Open a terminal and "
                                "run it there (not through an agent's shell tool).\n");
      EXPECT_EQ(result.status, 2);
      if (!out_tty) {
        EXPECT_EQ(result.out, "");
      }
    }
  }
  EXPECT_TRUE(std::filesystem::exists(key_path("agent_a", 1)));
}

// The table's mark is what the program does: each command marked
// terminal-only refuses when either standard input or output is not a
// terminal, with its own word first; the others run without one.
TEST_F(CliBinary, TerminalNeedFollowsTheTable) {
  add_secret("agent_a", 1, std::vector<std::uint8_t>(32, 7));
  const std::string refusal_end =
      ", so it runs only in an interactive terminal. Open a terminal and run it there (not "
      "through an agent's shell tool).\n";
  for (const auto& command : cli::commands()) {
    const std::string word(command.word);
    // Everything any command needs, so none stops for want of an argument,
    // and a value on standard input for add.
    const std::vector<std::string> args = {
        word,     "agent_a", "--version", "1", "--from", (root_ / "old").string(),
        "--type", "ed25519", "--bytes",   "32"};
    const std::vector<std::pair<bool, bool>> ttys =
        command.needs_terminal
            ? std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {false, true}}
            : std::vector<std::pair<bool, bool>>{{false, false}};
    for (const auto& [in_tty, out_tty] : ttys) {
      const auto result = owner(args, "value\n", in_tty, out_tty);
      const std::string where =
          word + (in_tty ? " in:tty" : " in:pipe") + (out_tty ? " out:tty" : " out:pipe");
      if (command.needs_terminal) {
        EXPECT_TRUE(result.err.starts_with("velmorin-vault: " + word + " ")) << where << result.err;
        EXPECT_TRUE(result.err.ends_with(refusal_end)) << where << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << where;
        EXPECT_EQ(result.status, 2) << where;
      } else {
        EXPECT_EQ(result.err.find("interactive terminal"), std::string::npos)
            << where << result.err;
        EXPECT_EQ(result.out.find("interactive terminal"), std::string::npos) << where;
        EXPECT_NE(result.out, "") << where;
      }
    }
  }
  EXPECT_TRUE(std::filesystem::exists(key_path("agent_a", 1)));
}

TEST_F(CliBinary, ListsAsTableAndJson) {
  const auto empty = owner({"list"}, "", false, false);
  EXPECT_EQ(empty.out, "No secrets yet. Labels must start with \"agent_\".\n");
  EXPECT_EQ(empty.status, 0);
  const auto empty_json = owner({"list", "--json"}, "", false, false);
  EXPECT_EQ(empty_json.out, "{\n  \"label_prefix\": \"agent_\",\n  \"secrets\": []\n}\n");

  add_record(JournalEntry("agent_b", 1, 32).with([](JournalEntry& r) {
    r.created_at = 1735689659;
    r.reference = "/keys/agent_b#1.key";
  }));
  add_record(JournalEntry("agent_a", 1, 20).with([](JournalEntry& r) {
    r.entropy_mode = "remote_required";
    r.reference = "/keys/agent_a#1.key";
  }));
  add_record(JournalEntry("agent_a", 2, 20).with([](JournalEntry& r) {
    r.saved = false;
    r.created_at = 0;
  }));
  add_record(JournalEntry("agent_a", 12345678901, 64).with([](JournalEntry& r) {
    r.created_at = 1709251199;
    r.deleted = true;
    r.reference = "/keys/agent_a#12345678901.key";
  }));
  add_record(JournalEntry("agent_a_longer_label", 1, 1).with([](JournalEntry& r) {
    r.saved = false;
    r.deleted = true;
  }));

  const auto table = owner({"list", "--hex", "agent_z"}, "", false, false);
  EXPECT_EQ(table.err, "");
  EXPECT_EQ(table.status, 0);
  EXPECT_EQ(
      table.out,
      "LABEL                 VERSION      BYTES  STATUS      ENTROPY          CREATED (UTC)\n"
      "agent_a               1            20     saved       remote_required  -\n"
      "agent_a               2            20     incomplete  -                1970-01-01 00:00\n"
      "agent_a               12345678901  64     deleted     local_only       2024-02-29 23:59\n"
      "agent_a_longer_label  1            1      deleted     -                -\n"
      "agent_b               1            32     saved       local_only       2025-01-01 00:00\n");

  const auto json = owner({"list", "--json"}, "", false, false);
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out, R"({
  "label_prefix": "agent_",
  "secrets": [
    {
      "label": "agent_a",
      "version": 1,
      "bytes": 20,
      "status": "saved",
      "entropy_mode": "remote_required",
      "reference": "/keys/agent_a#1.key"
    },
    {
      "label": "agent_a",
      "version": 2,
      "bytes": 20,
      "status": "incomplete",
      "created_at": 0
    },
    {
      "label": "agent_a",
      "version": 12345678901,
      "bytes": 64,
      "status": "deleted",
      "entropy_mode": "local_only",
      "created_at": 1709251199,
      "reference": "/keys/agent_a#12345678901.key"
    },
    {
      "label": "agent_a_longer_label",
      "version": 1,
      "bytes": 1,
      "status": "deleted"
    },
    {
      "label": "agent_b",
      "version": 1,
      "bytes": 32,
      "status": "saved",
      "entropy_mode": "local_only",
      "created_at": 1735689659,
      "reference": "/keys/agent_b#1.key"
    }
  ]
}
)");
}

TEST_F(CliBinary, ListFailureIsACodeWithItsHint) {
  write_file(state_ / "op-broken.json", "{");
  const auto result = owner({"list"}, "", false, false);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "velmorin-vault: invalid_state: see the vault README\nvelmorin-vault: journal record " +
                (state_ / "op-broken.json").string() +
                ": not a valid record; fix: move it out of the state directory after looking at "
                "it\n");
  EXPECT_EQ(result.status, 1);
}

// Output that cannot be written is a command failure of its own (status 2),
// not a code: the vault did nothing wrong.
TEST_F(CliBinary, UnwritableOutputIsReported) {
  add_secret("agent_a", 1, {1, 2, 3});
  for (const std::string command : {"list", "list --json"}) {
    const auto result =
        run_owner("/bin/sh", {{"-c", "exec \"$0\" " + command + " --config \"$1\" >/dev/full",
                               VELMORIN_VAULT_BIN, config_.string()},
                              env(),
                              false,
                              false,
                              ""});
    EXPECT_EQ(result.err, "velmorin-vault: cannot write to standard output\n") << command;
    EXPECT_EQ(result.status, 2) << command;
  }
}

}  // namespace
}  // namespace velmorin::test
