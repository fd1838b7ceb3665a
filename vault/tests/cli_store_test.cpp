// The owner commands after the owner switched the configuration's store, in a
// real terminal against the built binary: reveal, totp, totp-qr and delete
// refuse a record whose receipt names another store, and relocate makes a
// move of the private directory good.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "one_call_store.hpp"
#include "owner_vault.hpp"
#include "velmorin/random_bytes/app.hpp"
#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/journal.hpp"
#include "velmorin/random_bytes/os_random.hpp"
#include "velmorin/random_bytes/storage.hpp"

namespace velmorin::test {
namespace {

namespace fs = std::filesystem;

// Another vault's secret under the same store name: 20 bytes unlike seed20.
const std::vector<std::uint8_t> other20(20, 0x6f);

// Copies byte for byte, so a byte vector can be compared with the text that read_file returns.
std::string as_text(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Uses the same rule as the keyring test: only the exact value "1" skips.
bool keyring_skipped() {
  const char* skip = std::getenv("VELMORIN_SKIP_SECRET_SERVICE");
  return skip != nullptr && std::string(skip) == "1";
}

// The first line of every refusal is hint_start, then the configured store's phrase (for example
// "a private file"), then hint_end.
const std::string hint_start =
    "velmorin-vault: store_mismatch: the secret was saved in another store than the one the "
    "configuration now names (";
const std::string hint_end =
    "); the owner can put the earlier store back in the configuration or, after moving the "
    "private directory, run `velmorin-vault relocate --from <old directory>`\n";

// A vault whose configuration the test rewrites between steps. Keyring entries it creates are
// tracked for removal.
class StoreSwitch : public OwnerVault {
 protected:
  // Six random bytes in hex give a per-run suffix, so label("1") is "agent_1" followed by that
  // suffix.
  void SetUp() override {
    OwnerVault::SetUp();
    std::array<std::uint8_t, 6> random{};
    ASSERT_TRUE(os_random(random));
    // Labels of their own, so runs sharing one keyring never meet.
    salt_ = crypto::to_hex(random);
  }
  // Every entry pushed by save_in_keyring is removed here. A failed removal is ignored.
  void TearDown() override {
    for (const auto& entry : keyring_entries_) (void)one_call::remove(keyring, entry);
  }

  // Keeps the "agent_" prefix so labels pass the label_prefix check.
  std::string label(const std::string& name) const { return "agent_" + name + salt_; }

  // Replaces the whole configuration, keeping the state directory, prefix and local_only mode and
  // changing only the store.
  void use_store(const std::string& store_json) {
    write_file(config_, R"({"state_dir":")" + state_.string() + R"(","store":)" + store_json +
                            R"(,"label_prefix":"agent_","mode":"local_only"})");
  }
  static std::string private_store(const fs::path& dir) {
    return R"({"backend":"private_file","directory":")" + dir.string() + R"("})";
  }

  // The directory is made private (0700) under root_. A failed mkdir is recorded, but the path is
  // still returned.
  fs::path private_dir(const std::string& name) const {
    const fs::path dir = root_ / name;
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    return dir;
  }

  // The name is recorded before the save, so TearDown also tries to remove it if the save fails.
  void save_in_keyring(const std::string& entry, const std::vector<std::uint8_t>& bytes) {
    keyring_entries_.push_back(entry);
    ASSERT_TRUE(one_call::save(keyring, entry, bytes).has_value())
        << "no Secret Service reachable: run under scripts/with-keyring.sh";
  }
  // A read failure yields "(unreadable)", which makes the later comparisons with other20 fail
  // visibly instead of crashing.
  static std::string keyring_secret(const std::string& entry) {
    auto bytes = one_call::read(keyring, entry);
    return bytes ? std::string(bytes->view()) : std::string("(unreadable)");
  }

  // Reads the raw record named "op-<label>-<version>", so any rewrite of the record shows up as a
  // change of text.
  std::string record_text(const std::string& label, std::uint64_t version) const {
    return read_file(record_path("op-" + label + "-" + std::to_string(version)));
  }

  static inline const config::Store keyring = config::LinuxSecretService{};
  std::string salt_;
  std::vector<std::string> keyring_entries_;
};

// Each switch of the store: this vault's secret where its record says, and
// another vault's secret under the same name in the store the configuration
// names now. Every command that reads or deletes refuses, names both stores,
// and leaves both secrets and the record as they were.
TEST_F(StoreSwitch, CommandsRefuseARecordOfAnotherStore) {
  // The second private directory, used by the first switch as the store the configuration names
  // afterwards.
  const fs::path dir_b = private_dir("keys-b");
  // One switch: the store the record names (saved_in), the store the configuration names now
  // (now_names), and readers for both secrets. relocatable adds the relocate line to the expected
  // output.
  struct Switch {
    std::string name;
    bool keyring;
    std::string configured;  // the store's JSON
    std::string phrase;      // the configured store in the hint
    std::function<void(const std::string& label)> setup;
    std::function<std::string(const std::string& label)> saved_in;
    std::function<std::string()> now_names;
    bool relocatable;
    std::function<std::string(const std::string& label)> mine;    // this vault's secret
    std::function<std::string(const std::string& label)> theirs;  // the other vault's
  };
  // Private-file stores name version 1 of a label "<label>#1.key".
  const auto file_of = [](const fs::path& dir, const std::string& label) {
    return dir / (label + "#1.key");
  };
  const std::vector<Switch> switches = {
      {"private directory A to B", false, private_store(dir_b), "a private file",
       [&](const std::string& l) {
         add_secret(l, 1, seed20);
         write_file(file_of(dir_b, l), as_text(other20));
       },
       [&](const std::string&) { return "the private directory " + keys_.string(); },
       [&] { return "the private directory " + dir_b.string(); }, true,
       [&](const std::string& l) { return read_file(file_of(keys_, l)); },
       [&](const std::string& l) { return read_file(file_of(dir_b, l)); }},
      {"private files to the Secret Service", true, R"({"backend":"linux_secret_service"})",
       "the Linux Secret Service",
       [&](const std::string& l) {
         add_secret(l, 1, seed20);
         save_in_keyring(storage::entry_name(l, 1), other20);
       },
       [&](const std::string&) { return "the private directory " + keys_.string(); },
       [] { return std::string("the Linux Secret Service"); }, false,
       [&](const std::string& l) { return read_file(file_of(keys_, l)); },
       [&](const std::string& l) { return keyring_secret(storage::entry_name(l, 1)); }},
      {"the Secret Service to private files", true, private_store(keys_), "a private file",
       [&](const std::string& l) {
         // The record is written by hand to claim the keyring. The real secret goes to the
         // keyring, and the other vault's bytes go to the private file of the same name.
         add_record(JournalEntry(l, 1, 20).with([&](JournalEntry& r) {
           r.backend = "linux_secret_service";
           r.reference = "vault:velmorin-vault/" + storage::entry_name(l, 1);
         }));
         save_in_keyring(storage::entry_name(l, 1), seed20);
         write_file(file_of(keys_, l), as_text(other20));
       },
       [](const std::string&) { return std::string("the Linux Secret Service"); },
       [&] { return "the private directory " + keys_.string(); }, false,
       [&](const std::string& l) { return keyring_secret(storage::entry_name(l, 1)); },
       [&](const std::string& l) { return read_file(file_of(keys_, l)); }},
      {"a store of a newer vault to private files", false, private_store(keys_), "a private file",
       [&](const std::string& l) {
         // An unknown backend name. There is nothing of this vault's to read, so mine returns a
         // fixed text.
         add_record(JournalEntry(l, 1, 20).with([&](JournalEntry& r) {
           r.backend = "cloud_store";
           r.reference = "cloud:" + l;
         }));
         write_file(file_of(keys_, l), as_text(other20));
       },
       [](const std::string&) {
         return std::string("a store this vault does not know (cloud_store)");
       },
       [&] { return "the private directory " + keys_.string(); }, false,
       [](const std::string&) { return std::string("(elsewhere)"); },
       [&](const std::string& l) { return read_file(file_of(keys_, l)); }},
  };

  struct Command {
    std::vector<std::string> args;  // after the label
    bool asks;                      // delete asks for the label first
  };
  const std::vector<std::pair<std::string, Command>> commands = {
      {"reveal", {{}, false}},
      {"totp", {{}, false}},
      {"totp-qr", {{}, false}},
      {"delete", {{"--version", "1"}, true}},
  };

  // Counts only switches that actually run, giving each one a fresh label so its records and files
  // never collide.
  int n = 0;
  for (const auto& s : switches) {
    SCOPED_TRACE(s.name);
    if (s.keyring && keyring_skipped()) continue;
    const std::string l = label(std::to_string(++n));
    // The store is set to keys_ before setup and switched only afterwards, so the secret is first
    // saved where the record says.
    use_store(private_store(keys_));
    s.setup(l);
    use_store(s.configured);
    // Snapshots taken before any command. The ASSERT confirms setup really put other20 where the
    // configured store reads.
    const std::string record = record_text(l, 1);
    const std::string mine = s.mine(l);
    const std::string theirs = s.theirs(l);
    ASSERT_EQ(theirs, as_text(other20));

    // For the first switch this reads "this secret (<label> version 1) was saved in the private
    // directory <keys_>; the configuration now names the private directory <dir_b>."
    std::string err = hint_start + s.phrase + hint_end + "velmorin-vault: this secret (" + l +
                      " version 1) was saved in " + s.saved_in(l) +
                      "; the configuration now names " + s.now_names() + ".\n";
    // Only the move between private directories offers relocate, with keys_ as the --from
    // directory.
    if (s.relocatable) {
      err += "velmorin-vault: if you moved its file there, run: velmorin-vault relocate --from " +
             keys_.string() + " --config " + config_.string() + "\n";
    }
    for (const auto& [word, command] : commands) {
      SCOPED_TRACE(word);
      std::vector<std::string> args = {word, l};
      args.insert(args.end(), command.args.begin(), command.args.end());
      // Delete gets the label typed, because it asks for confirmation before it reaches the
      // refusal.
      const auto result = owner(args, command.asks ? l + "\n" : "");
      EXPECT_EQ(result.err, err);
      EXPECT_EQ(result.status, 1);
      // The prompt appears on stdout even though the delete is then refused, which shows the check
      // happens after confirmation.
      EXPECT_EQ(result.out, command.asks ? "Delete " + l +
                                               " version 1 permanently? Type the label to "
                                               "confirm: "
                                         : "");
      // After each command, both secrets and the record text must be unchanged.
      EXPECT_EQ(s.theirs(l), theirs);
      EXPECT_EQ(s.mine(l), mine);
      EXPECT_EQ(record_text(l, 1), record);
    }
    // The listing shows the record as before: saved.
    const auto list = owner({"list", "--json"}, "", false, false);
    EXPECT_EQ(list.status, 0);
    bool saved = false;
    const auto listing = nlohmann::json::parse(list.out);
    for (const auto& secret : listing["secrets"]) {
      if (secret["label"] == l) saved = secret["status"] == "saved";
    }
    EXPECT_TRUE(saved) << list.out;
  }
}

// The owner moves the private directory, points the configuration at the new
// place and relocates: the records name the new files, reveal reads them, a
// repeated generate answers with the new reference, and a second run finds
// nothing to do.
TEST_F(StoreSwitch, RelocateAfterAMove) {
  // Two saved versions, one deleted record and one unsaved record. Only the two saved ones name
  // files that relocate should move.
  const std::string a = label("a");
  const std::string b = label("b");
  add_secret(a, 1, seed20);
  add_secret(b, 3, std::vector<std::uint8_t>(16, 7));
  add_record(JournalEntry(a, 2, 20).with([](JournalEntry& r) { r.deleted = true; }));
  add_record(JournalEntry(b, 4, 16).with([](JournalEntry& r) { r.saved = false; }));
  const std::string deleted_before = record_text(a, 2);
  const std::string incomplete_before = record_text(b, 4);

  const fs::path moved = private_dir("keys-moved");
  // Moves every file of keys_ into the new directory, and the configuration then names it. The
  // reveal before relocate must fail.
  for (const auto& name : names_in(keys_)) fs::rename(keys_ / name, moved / name);
  use_store(private_store(moved));
  EXPECT_EQ(owner({"reveal", a}).status, 1);

  // The old directory in another spelling is the same directory.
  const std::string from = (root_ / "." / "keys" / "").string();
  const auto result = owner({"relocate", "--from", from}, "relocate\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  // The prompt has no newline, and the result message follows it directly on stdout. The plural
  // wording goes with the count of 2.
  EXPECT_EQ(result.out, "These 2 records of saved secrets name files in " + from + ":\n  " + a +
                            " version 1 (" + a + "#1.key)\n  " + b + " version 3 (" + b +
                            "#3.key)\nTheir files are in " + moved.string() +
                            ". Rewrite the records to name it? Type relocate to confirm: "
                            "Relocated 2 records to " +
                            moved.string() + ".\n");

  // Reading from the new directory gives back seed20 in base32.
  const auto revealed = owner({"reveal", a, "--base32"});
  EXPECT_EQ(revealed.err, "");
  EXPECT_EQ(revealed.out,
            a + " version 1 (20 bytes, local_only):\nJBSWY3DPEHPK3PXPAAAQEA747X7P6EEA\n");
  EXPECT_EQ(owner({"totp", b}).status, 0);
  // Records of nothing to move keep their text.
  EXPECT_EQ(record_text(a, 2), deleted_before);
  EXPECT_EQ(record_text(b, 4), incomplete_before);

  // The agent repeating the operation gets the first answer with the new
  // reference.
  auto config = config::Config::load(config_);
  ASSERT_TRUE(config.has_value());
  auto vault = app::Vault::create(*config);
  ASSERT_TRUE(vault.has_value());
  const auto replay = vault->generate({a, 20, "op-" + a + "-1"});
  ASSERT_TRUE(replay.has_value()) << code_word(replay.error());
  EXPECT_EQ(replay->reference, (moved / (a + "#1.key")).string());
  EXPECT_EQ(replay->version, 1U);

  // Nothing is found because the records now name the moved directory and no longer keys_.
  const auto again = owner({"relocate", "--from", keys_.string()}, "relocate\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "Nothing to relocate: no saved secret's record names a file in " +
                           keys_.string() + ".\n");
}

// One record is counted in the singular.
TEST_F(StoreSwitch, RelocateOneRecord) {
  const std::string a = label("a");
  add_secret(a, 1, seed20);
  const fs::path moved = private_dir("keys-moved");
  // Only the one file is moved, so the singular wording is used.
  fs::rename(keys_ / (a + "#1.key"), moved / (a + "#1.key"));
  use_store(private_store(moved));
  const auto result = owner({"relocate", "--from", keys_.string()}, "relocate\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "This record of a saved secret names a file in " + keys_.string() +
                            ":\n  " + a + " version 1 (" + a + "#1.key)\nIts file is in " +
                            moved.string() +
                            ". Rewrite the record to name it? Type relocate to confirm: "
                            "Relocated 1 record to " +
                            moved.string() + ".\n");
}

// Every refusal changes no record: the command is not run in a terminal, has
// no old directory, the configuration names no private directory, the
// configured directory is not private, a file is missing, not a regular
// file, not the owner's or open to others, or the owner does not confirm.
TEST_F(StoreSwitch, RelocateRefusals) {
  const std::string a = label("a");
  const std::string b = label("b");
  const fs::path moved = private_dir("keys-moved");
  const std::string listing = "These 2 records of saved secrets name files in " + keys_.string() +
                              ":\n  " + a + " version 1 (" + a + "#1.key)\n  " + b +
                              " version 1 (" + b + "#1.key)\nTheir files are in " + moved.string() +
                              ". Rewrite the records to name it? Type relocate to confirm: ";
  // Prefix shared by the per-file refusals, followed by the file name and a reason in parentheses.
  const std::string not_ready =
      "velmorin-vault: not every secret file is in place as a regular file of yours closed to "
      "group and others (chmod 600) in " +
      moved.string() + ": ";
  const auto b_file = moved / (b + "#1.key");
  // prepare runs after the fresh vault is built and before the command. tty sets both terminal
  // flags.
  struct Case {
    std::string name;
    std::function<void()> prepare;  // after both files were moved
    std::vector<std::string> args;
    std::string typed;
    bool tty;
    std::string out;
    std::string err;
  };
  const std::vector<std::string> from = {"relocate", "--from", keys_.string()};
  // "\x04" is a terminal end-of-input, so the prompt gets no answer. "Relocate" differs from the
  // word only by case, and both are refused.
  std::vector<Case> cases = {
      {"not a terminal", [] {}, from, "relocate\n", false, "",
       "velmorin-vault: relocate rewrites where the vault's records say secrets are, so it runs "
       "only in an interactive terminal. Open a terminal and run it there (not through an agent's "
       "shell tool).\n"},
      {"no old directory",
       [] {},
       {"relocate"},
       "relocate\n",
       true,
       "",
       "velmorin-vault: relocate needs --from <old directory>: the private directory the secrets "
       "were moved out of\n"},
      {"another word", [] {}, from, "Relocate\n", true, listing,
       "velmorin-vault: not confirmed; nothing was changed\n"},
      {"no answer", [] {}, from, "\x04", true, listing,
       "velmorin-vault: not confirmed; nothing was changed\n"},
      {"a file left behind", [&] { fs::rename(b_file, keys_ / (b + "#1.key")); }, from,
       "relocate\n", true, "", not_ready + b + "#1.key (missing); nothing was changed\n"},
      {"a file open to others", [&] { ::chmod(b_file.c_str(), 0644); }, from, "relocate\n", true,
       "", not_ready + b + "#1.key (open to group or others); nothing was changed\n"},
      {"a link in the file's place",
       [&] {
         // The real file moves aside and a symlink takes its path, so a file exists there but is
         // not a regular file.
         fs::rename(b_file, root_ / "elsewhere.key");
         fs::create_symlink(root_ / "elsewhere.key", b_file);
       },
       from, "relocate\n", true, "",
       not_ready + b + "#1.key (not a regular file); nothing was changed\n"},
      {"a private directory open to others", [&] { ::chmod(moved.c_str(), 0750); }, from,
       "relocate\n", true, "",
       "velmorin-vault: the configured private directory " + moved.string() +
           " is not a directory of yours closed to group and others (chmod 700 it); nothing was "
           "changed\n"},
      {"a store of no directory", [&] { use_store(R"({"backend":"linux_secret_service"})"); }, from,
       "relocate\n", true, "",
       "velmorin-vault: relocate points records at the configured private directory, but the "
       "configuration names the Linux Secret Service; nothing was changed\n"},
  };
  // Changing a file's owner needs root, so this case is added only when running as root.
  if (::geteuid() == 0) {
    cases.push_back({"a file of another user",
                     [&] { ASSERT_EQ(::chown(b_file.c_str(), 65534, 65534), 0); }, from,
                     "relocate\n", true, "",
                     not_ready + b + "#1.key (not yours); nothing was changed\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh vault for each case: both secrets saved, then moved.
    for (const auto& name : names_in(state_)) fs::remove(state_ / name);
    for (const auto& dir : {keys_, moved}) {
      ::chmod(dir.c_str(), 0700);
      for (const auto& name : names_in(dir)) fs::remove(dir / name);
    }
    fs::remove(root_ / "elsewhere.key");
    add_secret(a, 1, seed20);
    add_secret(b, 1, seed20);
    for (const auto& name : names_in(keys_)) fs::rename(keys_ / name, moved / name);
    use_store(private_store(moved));
    const std::string a_record = record_text(a, 1);
    const std::string b_record = record_text(b, 1);
    // Runs after the record snapshots, so any change the command makes to the records is caught.
    c.prepare();

    const auto result = owner(c.args, c.typed, c.tty, c.tty);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    // Every refusal, including the unconfirmed answer, exits with status 2 and leaves both records
    // as they were.
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(record_text(a, 1), a_record);
    EXPECT_EQ(record_text(b, 1), b_record);
  }
}

}  // namespace
}  // namespace velmorin::test
