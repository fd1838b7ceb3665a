// reveal, delete and totp-qr in a real pseudo-terminal, against a vault whose
// journal and key files the test wrote itself.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "one_call_store.hpp"
#include "owner_vault.hpp"
#include "qr_image.hpp"
#include "usage.hpp"
#include "velmorin/random_bytes/app.hpp"
#include "velmorin/random_bytes/journal.hpp"
#include "velmorin/random_bytes/os_random.hpp"
#include "velmorin/random_bytes/storage.hpp"

namespace velmorin::test {
namespace {

using CliTerminal = OwnerVault;

// Each case runs the command separately against the same three saved secrets, so one failure is
// reported without affecting the others.
TEST_F(CliTerminal, RevealsInEachEncoding) {
  // Version 2 of agent_one is added after version 1, so the first case, which passes no --version,
  // must print version 2, the newest saved one.
  add_secret("agent_one", 1, {0xfb});
  add_secret("agent_one", 2, {0x00, 0xff});
  add_secret("agent_seed", 4, seed20);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Worked encodings of the one byte 0xfb (11111011). Base32 splits it as 11111 (31, '7') and
  // 01100 (12, 'M'), giving 7M with no padding. Base64 splits it as 111110 (62, '+') and 110000
  // (48, 'w'), padded to +w==. The "+01" case shows that a leading plus sign and a leading zero
  // still select version 1.
  const std::vector<Case> cases = {
      {{"reveal", "agent_one"}, "agent_one version 2 (2 bytes, local_only):\n00ff\n"},
      {{"reveal", "agent_one", "--version", "1"},
       "agent_one version 1 (1 bytes, local_only):\nfb\n"},
      {{"reveal", "--base64", "agent_one", "--version", "+01"},
       "agent_one version 1 (1 bytes, local_only):\n+w==\n"},
      {{"reveal", "agent_one", "--version", "1", "--base32"},
       "agent_one version 1 (1 bytes, local_only):\n7M\n"},
      {{"reveal", "agent_seed", "--hex"},
       "agent_seed version 4 (20 bytes, local_only):\n48656c6c6f21deadbeef00010203fcfdfeff1080\n"},
      {{"reveal", "agent_seed", "--base32"},
       "agent_seed version 4 (20 bytes, local_only):\nJBSWY3DPEHPK3PXPAAAQEA747X7P6EEA\n"},
  };
  for (const auto& c : cases) {
    // owner runs the vault command in the fixture's terminal and returns its stdout, stderr and
    // exit status.
    const auto result = owner(c.args);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, c.out);
  }
}

// Builds three states that reveal must refuse: a version that was never recorded, a record whose
// save did not finish, and a record whose private file is absent.
TEST_F(CliTerminal, RevealFailures) {
  add_secret("agent_a", 1, {1, 2, 3});
  // With saved cleared, version 2 is recorded but never finished, so reveal reports
  // operation_interrupted_or_failed rather than secret_not_found.
  add_record(JournalEntry("agent_a", 2, 3).with([](JournalEntry& r) { r.saved = false; }));
  add_record(JournalEntry("agent_gone", 1, 3));  // no key file
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // A failed reveal prints nothing on stdout. Usage errors exit with 2; lookups and store failures
  // exit with 1.
  const std::vector<Case> cases = {
      {{"reveal"}, "velmorin-vault: a label is required\n\n" + std::string(usage_text()) + "\n", 2},
      {{"reveal", "agent_a", "--version", "3"},
       "velmorin-vault: secret_not_found: no saved secret with that label and version; run "
       "`velmorin-vault list`\n",
       1},
      {{"reveal", "agent_a", "--version", "2"},
       "velmorin-vault: operation_interrupted_or_failed: ",
       1},
      {{"reveal", "agent_gone"},
       "velmorin-vault: secret_missing_from_store: the vault's records list this secret but a "
       "private file no longer holds it (deleted outside the vault?); run `velmorin-vault delete` "
       "to update the records\n",
       1},
  };
  for (const auto& c : cases) {
    const auto result = owner(c.args);
    // Only a prefix of stderr is compared, so the interrupted case can leave the rest of its
    // message open while the other cases spell theirs out in full.
    EXPECT_EQ(result.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.status, c.status);
  }
}

TEST_F(CliTerminal, DeleteNeedsAVersionAndTheLabel) {
  add_secret("agent_a", 1, {1, 2, 3});
  const std::string prompt = "Delete agent_a version 1 permanently? Type the label to confirm: ";
  // A confirming answer is supplied, yet stdout stays empty, so the missing --version is rejected
  // before the prompt is ever shown.
  const auto no_version = owner({"delete", "agent_a"}, "agent_a\n");
  EXPECT_EQ(no_version.err,
            "velmorin-vault: delete needs --version N (see `velmorin-vault list`)\n");
  EXPECT_EQ(no_version.out, "");
  EXPECT_EQ(no_version.status, 2);

  // Answers that do not confirm: other case, empty line, end of input,
  // another label, the label with something inside or after it.
  for (const std::string typed :
       {"AGENT_A\n", "\n", "\x04", "agent_b\n", "agent_a x\n", "agent_a\xe2\x80\x8b\n"}) {
    // Each refused answer still shows the full prompt, so refusal happens only after the typed
    // line is compared with the label.
    const auto result = owner({"delete", "agent_a", "--version", "1"}, typed);
    EXPECT_EQ(result.out, prompt);
    // Streaming typed into the failure message shows which answer slipped through.
    EXPECT_EQ(result.err, "velmorin-vault: not confirmed; nothing was deleted\n") << typed;
    EXPECT_EQ(result.status, 2);
  }
  // The byte 0xff never occurs in valid UTF-8, so this answer fails to be read at all. That is
  // reported with a message of its own, distinct from "not confirmed".
  const auto undecodable = owner({"delete", "agent_a", "--version", "1"}, "agent_a\xff\n");
  EXPECT_EQ(undecodable.err, "velmorin-vault: no confirmation read\n");
  EXPECT_EQ(undecodable.status, 2);

  // After all seven refusals the private file must still exist and list must show nothing marked
  // deleted.
  EXPECT_TRUE(std::filesystem::exists(key_path("agent_a", 1)));
  // Both flags are false, as in the totp refusals' non-terminal case. list is only searched for
  // the word "deleted".
  EXPECT_EQ(owner({"list"}, "", false, false).out.find("deleted"), std::string::npos);
}

TEST_F(CliTerminal, DeletesAfterConfirmation) {
  // Surrounding white space, a carriage return and a no-break space are
  // trimmed before the comparison.
  const std::vector<std::string> answers = {"agent_a\n", "  agent_a \t\n", "agent_a\r\n",
                                            "\xc2\xa0"
                                            "agent_a\xe3\x80\x80\n"};
  // Each answer deletes a fresh version, 1 to 4, since a deleted version cannot be confirmed
  // again. The no-break-space answer is split into two literals because "\xa0agent_a" would let
  // the hex escape swallow the following 'a' characters.
  std::uint64_t version = 1;
  for (const auto& typed : answers) {
    add_secret("agent_a", version, {9, 9, 9});
    const std::string v = std::to_string(version);
    const auto result = owner({"delete", "agent_a", "--version", v}, typed);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // stdout holds the prompt and then the result on the same line; the typed answer does not
    // appear in stdout.
    EXPECT_EQ(result.out, "Delete agent_a version " + v +
                              " permanently? Type the label to confirm: Deleted agent_a version " +
                              v + ".\n");
    EXPECT_FALSE(std::filesystem::exists(key_path("agent_a", version)));
    // Records that add_secret writes are read back under op-<label>-<version>. A successful delete
    // marks the record deleted and keeps a receipt.
    const auto record = journal::Journal::read(record_path("op-agent_a-" + v));
    ASSERT_TRUE(record.has_value());
    EXPECT_TRUE(record->deleted);
    EXPECT_TRUE(record->receipt.has_value());
    ++version;
  }

  // The same version again: confirmed, then refused by the journal.
  const auto again = owner({"delete", "agent_a", "--version", "1"}, "agent_a\n");
  // 32 is the length of "velmorin-vault: " (16) plus "secret_deleted: " (16), so only the code is
  // checked, not the rest of the message.
  EXPECT_EQ(again.err.substr(0, 32), "velmorin-vault: secret_deleted: ");
  EXPECT_EQ(again.status, 1);

  // A version that never existed: asked first, then not found.
  const auto missing = owner({"delete", "agent_a", "--version", "99"}, "agent_a\n");
  EXPECT_EQ(missing.out, "Delete agent_a version 99 permanently? Type the label to confirm: ");
  // Here 34 is 16 plus the 18 characters of "secret_not_found: ". The prompt in stdout shows
  // confirmation comes before the lookup.
  EXPECT_EQ(missing.err.substr(0, 34), "velmorin-vault: secret_not_found: ");
  EXPECT_EQ(missing.status, 1);
}

TEST_F(CliTerminal, DeleteOfAnEntryAlreadyGone) {
  add_record(JournalEntry("agent_a", 3, 16));  // no key file
  // Unlike reveal of a record without its file, delete treats this as success, exits with 0 and
  // marks the record deleted.
  const auto result = owner({"delete", "agent_a", "--version", "3"}, "agent_a\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.out,
      "Delete agent_a version 3 permanently? Type the label to confirm: agent_a version 3 was "
      "already gone from the store; the vault's records now match.\n");
  EXPECT_TRUE(journal::Journal::read(record_path("op-agent_a-3"))->deleted);
}

TEST_F(CliTerminal, DeleteOfARecordWithoutAReceipt) {
  // An interrupted operation's record: nothing saved, yet a file sits under
  // its name (another vault's, sharing the directory). It is left alone.
  add_record(JournalEntry("agent_a", 2, 16).with([](JournalEntry& r) { r.saved = false; }));
  write_file(key_path("agent_a", 2), "someone else's");
  const auto result = owner({"delete", "agent_a", "--version", "2"}, "agent_a\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "Delete agent_a version 2 permanently? Type the label to confirm: Nothing of this "
            "vault's was stored under agent_a version 2; the record is marked deleted.\n");
  EXPECT_TRUE(journal::Journal::read(record_path("op-agent_a-2"))->deleted);
  EXPECT_EQ(read_file(key_path("agent_a", 2)), "someone else's");
}

// Every vault names its Secret Service items the same way (service and
// label#version). Vault A saves agent_k#1; vault B's save of the same entry
// fails on A's item, so B's record of version 1 holds no receipt. B's owner
// deleting that version must not remove A's item.
TEST_F(CliTerminal, DeleteLeavesAnotherVaultsSecretServiceItem) {
  // Setting VELMORIN_SKIP_SECRET_SERVICE=1 skips this test on machines without a Secret Service.
  if (const char* skip = std::getenv("VELMORIN_SKIP_SECRET_SERVICE");
      skip && std::string(skip) == "1") {
    GTEST_SKIP() << "VELMORIN_SKIP_SECRET_SERVICE=1";
  }
  std::array<std::uint8_t, 6> salt{};
  ASSERT_TRUE(os_random(salt));
  // Six random bytes, shown as hex, make the label new on each run, so items left in the shared
  // keyring by earlier runs cannot collide with it.
  const std::string label = "agent_k" + crypto::to_hex(salt);
  const std::string entry = storage::entry_name(label, 1);
  const config::Store keyring = config::LinuxSecretService{};
  // The entry must be reported missing before the test starts. This proves the service answers and
  // that the fresh name is free.
  ASSERT_EQ(one_call::read(keyring, entry).error(), storage::StoreError::missing)
      << "no Secret Service reachable: run under scripts/with-keyring.sh";

  // Both vaults share the store, prefix and mode and differ only in state directory, so they
  // compute the same entry name for the same label and version.
  auto vault_of = [](const std::filesystem::path& state) {
    config::Config c;
    c.state_dir = state;
    c.store = config::LinuxSecretService{};
    c.label_prefix = "agent_";
    c.mode = config::Mode::local_only;
    return app::Vault::create(std::move(c));
  };
  const std::filesystem::path state_a = root_ / "state-a";
  // The second state directory is created with owner-only mode 0700 before the vault uses it.
  ASSERT_EQ(::mkdir(state_a.c_str(), 0700), 0);
  auto a = vault_of(state_a);
  auto b = vault_of(state_);
  ASSERT_TRUE(a.has_value() && b.has_value());
  ASSERT_TRUE(a->generate({label, 20, "a-1"}).has_value());
  EXPECT_EQ(b->generate({label, 20, "b-1"}).error(), Code::storage_failed);
  auto before = a->reveal(label, 1);
  ASSERT_TRUE(before.has_value());

  // B's owner deletes B's version 1 with the real command.
  write_file(config_, R"({"state_dir":")" + state_.string() +
                          R"(","store":{"backend":"linux_secret_service"},"label_prefix":"agent_",)"
                          R"("mode":"local_only"})");
  // The command reads config_, which now points at B's state directory and the Secret Service, so
  // it acts as B's owner.
  const auto result = owner({"delete", label, "--version", "1"}, label + "\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "Delete " + label + " version 1 permanently? Type the label to confirm: " +
                            "Nothing of this vault's was stored under " + label +
                            " version 1; the record is marked deleted.\n");

  auto after = a->reveal(label, 1);
  EXPECT_TRUE(after.has_value() && after->bytes.equals(before->bytes.span()));
  auto b_record = journal::Journal::read(journal::Journal::path(state_, "b-1"));
  ASSERT_TRUE(b_record.has_value());
  EXPECT_TRUE(b_record->deleted);

  // A's owner deleting A's version removes the item.
  EXPECT_EQ(a->remove(label, 1), app::Removal::deleted);
  // Once A removes its own version, the entry is missing from the keyring. The call that follows
  // only cleans up.
  EXPECT_EQ(one_call::read(keyring, entry).error(), storage::StoreError::missing);
  (void)one_call::remove(keyring, entry);
}

TEST_F(CliTerminal, DeleteWhileTheJournalIsBusy) {
  add_secret("agent_a", 1, {1});
  const std::string before = read_file(record_path("op-agent_a-1"));
  {
    // The open journal holds its lock until this block ends, so the command run inside the block
    // meets a busy journal.
    auto held = journal::Journal::open(state_);
    ASSERT_TRUE(held.has_value());
    const auto result = owner({"delete", "agent_a", "--version", "1"}, "agent_a\n");
    EXPECT_EQ(result.err,
              "velmorin-vault: vault_busy: another vault operation is running; retry "
              "with the same operation_id\nvelmorin-vault: another vault process holds the "
              "journal's lock in " +
                  state_.string() +
                  " (an agent's call in progress, or another owner command); fix: run the "
                  "command again once it is done\n");
    EXPECT_EQ(result.status, 1);
  }
  // After the refusal, both the private file and the record bytes are exactly as they were before.
  EXPECT_TRUE(std::filesystem::exists(key_path("agent_a", 1)));
  EXPECT_EQ(read_file(record_path("op-agent_a-1")), before);
}

TEST_F(CliTerminal, DeleteKeepsTheRecordWhenTheStoreFails) {
  add_secret("agent_a", 1, {1});
  // Mode 0750 gives the group access to the keys directory. The delete is refused with a fix
  // naming chmod 700, and the record is left intact.
  ASSERT_EQ(::chmod(keys_.c_str(), 0750), 0);
  const std::string before = read_file(record_path("op-agent_a-1"));
  const auto result = owner({"delete", "agent_a", "--version", "1"}, "agent_a\n");
  EXPECT_EQ(result.err,
            "velmorin-vault: storage_failed: a private file refused the write (locked or "
            "unavailable)\nvelmorin-vault: private-file directory " +
                keys_.string() +
                ": has mode 0750; only its owner may have access, and all of "
                "it; fix: chmod 700 " +
                keys_.string() + "\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(record_path("op-agent_a-1")), before);
  EXPECT_TRUE(std::filesystem::exists(key_path("agent_a", 1)));
}

TEST_F(CliTerminal, DeleteWithAStoreThisSystemLacks) {
  // A record of a secret saved in that store (on another system): the store
  // is the configured one, and this system cannot reach it.
  add_record(JournalEntry("agent_a", 1, 1).with([](JournalEntry& r) {
    // The record and the config both name macos_keychain, a store this system cannot reach, so
    // delete fails with status 1 instead of marking the record.
    r.backend = "macos_keychain";
    r.reference = "vault:velmorin-vault/agent_a#1";
  }));
  write_file(config_, R"({"state_dir":")" + state_.string() +
                          R"(","store":{"backend":"macos_keychain"},"label_prefix":"agent_",)"
                          R"("mode":"local_only"})");
  const std::string before = read_file(record_path("op-agent_a-1"));
  const auto result = owner({"delete", "agent_a", "--version", "1"}, "agent_a\n");
  EXPECT_EQ(result.err,
            "velmorin-vault: storage_failed: the macOS Keychain refused the write (locked or "
            "unavailable)\nvelmorin-vault: store.backend macos_keychain in " +
                config_.string() +
                ": cannot store secrets on this system; fix: set store.backend to "
                "linux_secret_service or private_file\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(read_file(record_path("op-agent_a-1")), before);
}

// The drawing is cut from the output, turned back into an image and decoded
// independently; its secret must be what `reveal --base32` shows.
TEST_F(CliTerminal, TotpQrScansBackToTheSeed) {
  add_secret("agent_totp", 2, seed20);
  const auto revealed = owner({"reveal", "agent_totp", "--base32"});
  ASSERT_EQ(revealed.status, 0);
  // A 20-byte seed is 160 bits, which base32 writes as exactly 32 characters with no padding,
  // taken from the line after the header.
  const std::string key = revealed.out.substr(revealed.out.find('\n') + 1, 32);

  struct Case {
    std::vector<std::string> extra;
    bool light;
    std::string account;
    std::string issuer;
    std::string uri_names;
  };
  // The second case percent-encodes ':' as %3A, '@' as %40 and space as %20 in the URI, and also
  // switches to light-terminal drawing.
  const std::vector<Case> cases = {
      {{}, false, "agent_totp", "Velmorin Vault", "Velmorin%20Vault:agent_totp"},
      {{"--light-terminal", "--account", "me@example.com x", "--issuer", "Acme:Ops"},
       true,
       "me@example.com x",
       "Acme:Ops",
       "Acme%3AOps:me%40example.com%20x"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"totp-qr", "agent_totp"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto result = owner(args);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");

    // The drawing ends where the first line of text begins.
    const std::string caption = c.account + " (" + c.issuer + "), version 2.";
    const auto caption_at = result.out.find(caption);
    ASSERT_NE(caption_at, std::string::npos);
    // caption_at - 1 drops the newline that separates the drawing from the caption.
    const std::string drawing = result.out.substr(0, caption_at - 1);
    const std::string tail = result.out.substr(caption_at);
    // The manual key is the revealed base32 key split into eight groups of four characters
    // separated by spaces.
    EXPECT_EQ(tail, caption + " Scan with your authenticator app.\n" +
                        "If the code does not scan, retry with" + (c.light ? "out" : "") +
                        " --light-terminal.\nManual entry key: " + key.substr(0, 4) + " " +
                        key.substr(4, 4) + " " + key.substr(8, 4) + " " + key.substr(12, 4) + " " +
                        key.substr(16, 4) + " " + key.substr(20, 4) + " " + key.substr(24, 4) +
                        " " + key.substr(28, 4) + "\n");

    // The quiet zone is inked in the default mode and blank on a light terminal.
    const auto first_row = drawing.substr(0, drawing.find('\n'));
    // The first text row is all quiet zone, so it must not contain the character the mode leaves
    // out: a full block on a light terminal, a space otherwise.
    EXPECT_EQ(first_row.find(c.light ? "\u2588" : " "), std::string::npos) << first_row;

    const auto decoded = decode_drawing(drawing, c.light, root_);
    ASSERT_TRUE(decoded.has_value());
    // The issuer parameter is the URI name up to its first ':'. That works because a colon inside
    // the issuer is encoded as %3A.
    EXPECT_EQ(*decoded, "otpauth://totp/" + c.uri_names + "?secret=" + key +
                            "&issuer=" + c.uri_names.substr(0, c.uri_names.find(':')) +
                            "&algorithm=SHA1&digits=6&period=30");
  }
}

// The code of a 20-byte seed is 49 modules wide, 57 with its quiet zone:
// 29 text rows, the three lines under it (the caption wraps to two rows below
// 73 columns) and the row the prompt then takes. Where it fits it is drawn
// and decodes; where it does not, nothing is drawn, the message says what it
// needs and what the window has, the manual key is shown and the status is 2.
TEST_F(CliTerminal, TotpQrFitsTheWindowOrSaysWhy) {
  add_secret("agent_totp", 2, seed20);
  // The grouped base32 form of seed20, which must appear whatever the window size.
  const std::string key = "JBSW Y3DP EHPK 3PXP AAAQ EA74 7X7P 6EEA";
  struct Case {
    unsigned short columns;
    unsigned short rows;
    std::string needs;  // empty: the code is drawn
  };
  // Two cases fit exactly, 57x34 and 80x33, while 80x32 is one row short. The 33 comes from 29
  // text rows, 3 lines and the prompt row; below 73 columns the caption wraps, adding a row for
  // 34.
  const std::vector<Case> cases = {
      {40, 45, "57 columns and 34 rows; this window has 40 columns and 45 rows"},
      {80, 24, "57 columns and 33 rows; this window has 80 columns and 24 rows"},
      {80, 32, "57 columns and 33 rows; this window has 80 columns and 32 rows"},
      {56, 60, "57 columns and 34 rows; this window has 56 columns and 60 rows"},
      {120, 45, ""},
      {57, 34, ""},
      {80, 33, ""},
  };
  for (const auto& c : cases) {
    const std::string size = std::to_string(c.columns) + "x" + std::to_string(c.rows);
    // run_owner is called directly because its last argument sets the terminal's window size,
    // which the owner helper does not expose.
    const auto result =
        run_owner(VELMORIN_VAULT_BIN, {{"totp-qr", "agent_totp", "--config", config_.string()},
                                       env(),
                                       true,
                                       true,
                                       "",
                                       std::pair{c.columns, c.rows}});
    // When the code does not fit, stdout holds just the caption and the manual key, so the owner
    // can still type the key in.
    if (!c.needs.empty()) {
      EXPECT_EQ(result.status, 2) << size;
      EXPECT_EQ(result.out,
                "agent_totp (Velmorin Vault), version 2.\nManual entry key: " + key + "\n")
          << size;
      EXPECT_EQ(result.err, "velmorin-vault: the QR code and its lines need " + c.needs +
                                ", so nothing was drawn. Enlarge the window, or make the "
                                "terminal's font smaller, and run totp-qr again; or type the "
                                "manual entry key above into your authenticator app.\n")
          << size;
      continue;
    }
    ASSERT_EQ(result.status, 0) << size << ": " << result.err;
    EXPECT_EQ(result.err, "");
    const auto caption_at = result.out.find("agent_totp (Velmorin Vault), version 2. Scan");
    ASSERT_NE(caption_at, std::string::npos) << size;
    const std::string drawing = result.out.substr(0, caption_at - 1);
    const auto rows = inked_modules(drawing);
    ASSERT_TRUE(rows.has_value()) << size;
    // inked_modules yields two module rows per text row. 57 modules plus a half row make 29 text
    // rows, and each row is 57 modules wide.
    EXPECT_EQ(rows->size() / 2, 29U) << size;
    EXPECT_EQ(rows->front().size(), 57U) << size;
    EXPECT_TRUE(result.out.ends_with("Manual entry key: " + key + "\n")) << size;
    const auto decoded = decode_drawing(drawing, false, root_);
    ASSERT_TRUE(decoded.has_value()) << size;
    EXPECT_TRUE(decoded->starts_with("otpauth://totp/Velmorin%20Vault:agent_totp?secret=" +
                                     std::string("JBSWY3DPEHPK3PXPAAAQEA747X7P6EEA") + "&"))
        << *decoded;
  }
}

TEST_F(CliTerminal, TotpQrRefusals) {
  // 15 bytes is refused, 16 is the smallest accepted seed, and 64 shows large seeds are accepted
  // too.
  add_secret("agent_short", 1, std::vector<std::uint8_t>(15, 1));
  add_secret("agent_ok", 1, std::vector<std::uint8_t>(16, 1));
  add_secret("agent_big", 1, std::vector<std::uint8_t>(64, 1));
  const auto short_seed = owner({"totp-qr", "agent_short"});
  EXPECT_EQ(short_seed.err,
            "velmorin-vault: agent_short version 1 has 15 bytes; a TOTP seed needs at least 16 "
            "(create one with n = 20)\n");
  EXPECT_EQ(short_seed.out, "");
  EXPECT_EQ(short_seed.status, 2);

  const auto sixteen = owner({"totp-qr", "agent_ok"});
  EXPECT_EQ(sixteen.status, 0);
  // 16 bytes is 128 bits, which base32 writes as 26 characters: six groups of four and one of two.
  EXPECT_NE(sixteen.out.find("Manual entry key: AEAQ CAIB AEAQ CAIB AEAQ CAIB AE\n"),
            std::string::npos);
  EXPECT_EQ(owner({"totp-qr", "agent_big"}).status, 0);

  // An issuer of 3000 characters pushes the URI past the 2331 bytes that version 40 at level M
  // holds, so encoding fails with status 2 and stdout stays empty.
  const auto too_long = owner({"totp-qr", "agent_ok", "--issuer", std::string(3000, 'i')});
  EXPECT_EQ(too_long.err, "velmorin-vault: QR encoding failed\n");
  EXPECT_EQ(too_long.out, "");
  EXPECT_EQ(too_long.status, 2);

  const auto missing = owner({"totp-qr", "agent_none"});
  // A label with no saved secret exits with 1, like reveal's lookups, not with a usage status.
  EXPECT_EQ(missing.err.substr(0, 34), "velmorin-vault: secret_not_found: ");
  EXPECT_EQ(missing.status, 1);
}

}  // namespace
}  // namespace velmorin::test
