// prune in a real terminal, on a journal holding every record state.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "owner_vault.hpp"
#include "velmorin/random_bytes/app.hpp"
#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/journal.hpp"

namespace velmorin::test {
namespace {

class Prune : public OwnerVault {
 protected:
  void add_failed(const std::string& label, std::uint64_t version, const std::string& error) {
    add_record(JournalEntry(label, version, 16).with([&](JournalEntry& r) {
      r.saved = false;
      r.error = error;
    }));
  }
  void add_deleted(const std::string& label, std::uint64_t version) {
    add_record(JournalEntry(label, version, 16).with([](JournalEntry& r) { r.deleted = true; }));
  }
  bool has(const std::string& label, std::uint64_t version) const {
    return std::filesystem::exists(record_path("op-" + label + "-" + std::to_string(version)));
  }

  // Every state: completed, deleted, failed before the store was touched,
  // failed in the store, begun, and failures no version of this program
  // records; removable kinds also as a label's highest version, once beside
  // records that stay and once as the label's only record.
  void every_state() {
    add_secret("agent_a", 1, std::vector<std::uint8_t>(16, 1));
    add_deleted("agent_a", 2);
    add_failed("agent_a", 3, "remote_timeout");
    add_failed("agent_a", 4, "storage_failed");
    add_record(JournalEntry("agent_a", 5, 16).with([](JournalEntry& r) { r.saved = false; }));
    add_failed("agent_a", 6, "remote_unavailable");  // highest, agent_a keeps records: kept
    add_deleted("agent_b", 1);                       // the label's only record: goes
    add_failed("agent_c", 1, "untrusted_device");
    add_deleted("agent_c", 2);
    add_secret("agent_c", 3, std::vector<std::uint8_t>(16, 3));
    add_failed("agent_d", 1, "mystery_code");  // unknown: kept
    add_secret("agent_d", 2, std::vector<std::uint8_t>(16, 4));
  }
};

const std::string listed =
    "These 5 of 12 journal records can be removed:\n"
    "  agent_a version 2, deleted, operation_id op-agent_a-2\n"
    "  agent_a version 3, failed with remote_timeout, operation_id op-agent_a-3\n"
    "  agent_b version 1, deleted, operation_id op-agent_b-1\n"
    "  agent_c version 1, failed with untrusted_device, operation_id op-agent_c-1\n"
    "  agent_c version 2, deleted, operation_id op-agent_c-2\n"
    "1 label keeps no record; its newest version number is kept, so its versions never repeat.\n"
    "A retried operation_id of a removed record runs as a new operation.\n"
    "Remove them? Type prune to confirm: ";

// One record is counted in the singular, in the offer and in the result.
TEST_F(Prune, OneRecordInTheSingular) {
  add_deleted("agent_a", 1);
  add_secret("agent_a", 2, std::vector<std::uint8_t>(16, 1));
  const auto result = owner({"prune"}, "prune\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "1 of 2 journal records can be removed:\n"
            "  agent_a version 1, deleted, operation_id op-agent_a-1\n"
            "A retried operation_id of a removed record runs as a new operation.\n"
            "Remove it? Type prune to confirm: Removed 1 record; the journal holds 1 of 10000.\n");
  EXPECT_FALSE(has("agent_a", 1));
}

TEST_F(Prune, RemovesOnlyWhatCanNeverMatter) {
  every_state();
  const auto result = owner({"prune"}, "  prune\r\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, listed + "Removed 5 records; the journal holds 7 of 10000.\n");
  for (const auto& [label, version] : std::vector<std::pair<std::string, std::uint64_t>>{
           {"agent_a", 2}, {"agent_a", 3}, {"agent_b", 1}, {"agent_c", 1}, {"agent_c", 2}}) {
    EXPECT_FALSE(has(label, version)) << label << " " << version;
  }
  for (const auto& [label, version] :
       std::vector<std::pair<std::string, std::uint64_t>>{{"agent_a", 1},
                                                          {"agent_a", 4},
                                                          {"agent_a", 5},
                                                          {"agent_a", 6},
                                                          {"agent_c", 3},
                                                          {"agent_d", 1},
                                                          {"agent_d", 2}}) {
    EXPECT_TRUE(has(label, version)) << label << " " << version;
  }
  EXPECT_EQ(read_file(state_ / "retired.json"), R"({"labels":{"agent_b":1},"floor":0})");
  // Saved secrets are untouched and the journal still reads.
  EXPECT_TRUE(std::filesystem::exists(key_path("agent_a", 1)));
  EXPECT_EQ(owner({"list"}, "", false, false).status, 0);

  // A second run finds nothing more.
  const auto again = owner({"prune"});
  EXPECT_EQ(again.out,
            "Nothing to prune: 7 of 10000 records, none of a failed operation or a deleted "
            "secret below its label's newest version or of a label with only such records.\n");
  EXPECT_EQ(again.status, 0);

  // What pruning gives up: a retried operation_id of a removed record runs as
  // a new operation, under the label's next version (versions never repeat,
  // also of a label that was left without records).
  auto config = config::Config::load(config_);
  ASSERT_TRUE(config.has_value());
  auto vault = app::Vault::create(std::move(*config));
  ASSERT_TRUE(vault.has_value());
  const auto retried = vault->generate({"agent_a", 16, "op-agent_a-3"});
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->version, 7U);
  const auto deleted_again = vault->generate({"agent_c", 16, "op-agent_c-2"});
  ASSERT_TRUE(deleted_again.has_value());
  EXPECT_EQ(deleted_again->version, 4U);
  const auto emptied_again = vault->generate({"agent_b", 16, "op-agent_b-1"});
  ASSERT_TRUE(emptied_again.has_value());
  EXPECT_EQ(emptied_again->version, 2U);
  // A record that was kept still answers as before.
  EXPECT_EQ(vault->generate({"agent_a", 16, "op-agent_a-4"}).error(),
            Code::operation_interrupted_or_failed);
}

// An agent's one-shot labels fill the journal; the owner deletes every
// secret. Prune then empties it, and the labels' versions go on where they
// were: nothing is left at state_capacity_reached.
TEST_F(Prune, FreesAJournalFullOfOneShotLabels) {
  for (std::size_t i = 0; i < journal::max_records; ++i)
    add_deleted("agent_" + std::to_string(i), 1);
  auto config = config::Config::load(config_);
  ASSERT_TRUE(config.has_value());
  auto vault = app::Vault::create(std::move(*config));
  ASSERT_TRUE(vault.has_value());
  EXPECT_EQ(vault->generate({"agent_new", 16, "new"}).error(), Code::state_capacity_reached);

  const auto result = owner({"prune"}, "prune\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(result.out.starts_with("These 10000 of 10000 journal records can be removed:\n"));
  EXPECT_TRUE(result.out.ends_with(
      "10000 labels keep no record; their newest version numbers are kept, so their versions "
      "never repeat.\n"
      "A retried operation_id of a removed record runs as a new operation.\n"
      "Remove them? Type prune to confirm: Removed 10000 records; the journal holds 0 of 10000.\n"))
      << result.out.substr(result.out.size() - std::min<std::size_t>(result.out.size(), 400));

  const auto fresh = vault->generate({"agent_new", 16, "new"});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->version, 1U);
  const auto reused = vault->generate({"agent_42", 16, "again"});
  ASSERT_TRUE(reused.has_value());
  EXPECT_EQ(reused->version, 2U);
}

TEST_F(Prune, RefusalsChangeNothing) {
  every_state();
  const auto files = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(state_)) {
      names.push_back(e.path().filename().string() + read_file(e.path()));
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = files();

  const auto piped = owner({"prune"}, "prune\n", false, false);
  EXPECT_EQ(piped.err,
            "velmorin-vault: prune removes journal records permanently, so it runs only in an "
            "interactive terminal. Open a terminal and run it there (not through an agent's "
            "shell tool).\n");
  EXPECT_EQ(piped.out, "");
  EXPECT_EQ(piped.status, 2);

  for (const std::string typed : {"PRUNE\n", "\n", "\x04", "yes\n", "prune now\n"}) {
    const auto result = owner({"prune"}, typed);
    EXPECT_EQ(result.out, listed);
    EXPECT_EQ(result.err, "velmorin-vault: not confirmed; nothing was removed\n") << typed;
    EXPECT_EQ(result.status, 2);
  }
  const auto undecodable = owner({"prune"}, "prune\xff\n");
  EXPECT_EQ(undecodable.err, "velmorin-vault: no confirmation read\n");

  {
    auto held = journal::Journal::open(state_);
    ASSERT_TRUE(held.has_value());
    const auto busy = owner({"prune"}, "prune\n");
    EXPECT_EQ(busy.out, listed);
    EXPECT_EQ(busy.err.substr(0, 28), "velmorin-vault: vault_busy: ");
    EXPECT_EQ(busy.status, 1);
  }
  // The lock file the held journal created is the only new entry.
  auto after = files();
  std::erase_if(after, [](const std::string& name) { return name.starts_with(".lock"); });
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velmorin::test
