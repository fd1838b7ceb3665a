// Key pairs of stored 32-byte secrets against a real journal and private-file
// store: the public key is the one the stored bytes give, a version serves
// one key type, the recorded type goes with its version, and refusals are
// decided before the store is read.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "velmorin/random_bytes/app.hpp"
#include "velmorin/random_bytes/storage.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/test_support/vault_dir.hpp"

namespace velmorin::app {
namespace {

namespace fs = std::filesystem;

class KeyPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config c;
    c.state_dir = root_.state();
    c.store = config::PrivateFile{root_.keys()};
    c.label_prefix = "agent_";
    auto v = Vault::create(std::move(c));
    ASSERT_TRUE(v);
    vault_.emplace(std::move(*v));
  }

  void make(const std::string& label, std::uint8_t n) {
    ASSERT_TRUE(vault_->generate({label, n, label + "-" + std::to_string(++operations_)}));
  }

  fs::path key_file(const std::string& label, std::uint64_t version) const {
    return root_.keys() / (storage::entry_name(label, version) + ".key");
  }

  journal::KeyTypes recorded() const {
    auto journal = journal::Journal::open(root_.state());
    EXPECT_TRUE(journal);
    auto types = journal->key_types();
    EXPECT_TRUE(types);
    return types ? *types : journal::KeyTypes{};
  }

  const test::VaultDir root_;
  std::optional<Vault> vault_;
  int operations_ = 0;
};

TEST_F(KeyPairTest, PublicKeyIsTheOneTheStoredBytesGive) {
  make("agent_ssh", 32);
  make("agent_wg", 32);
  const auto ssh = vault_->key_pair("agent_ssh", std::nullopt, KeyType::ed25519);
  ASSERT_TRUE(ssh);
  const auto stored = vault_->reveal("agent_ssh", std::nullopt);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(ssh->private_key.equals(stored->bytes.span()));
  EXPECT_EQ(ssh->public_key,
            *crypto::ed25519_public(std::span<const std::uint8_t, 32>(stored->bytes.data(), 32)));
  EXPECT_EQ(ssh->record.version, 1U);

  const auto wg = vault_->public_key("agent_wg", 1, KeyType::x25519);
  ASSERT_TRUE(wg);
  const auto wg_stored = vault_->reveal("agent_wg", 1);
  EXPECT_EQ(wg->public_key,
            *crypto::x25519_public(std::span<const std::uint8_t, 32>(wg_stored->bytes.data(), 32)));
  EXPECT_EQ(recorded().entries,
            (std::vector<journal::KeyTypeEntry>{{"agent_ssh", 1, KeyType::ed25519},
                                                {"agent_wg", 1, KeyType::x25519}}));
}

// One version serves one type; the next version of the label is free again.
TEST_F(KeyPairTest, AVersionServesOneKeyType) {
  make("agent_k", 32);
  ASSERT_TRUE(vault_->public_key("agent_k", std::nullopt, KeyType::ed25519));
  ASSERT_TRUE(vault_->public_key("agent_k", 1, KeyType::ed25519));
  EXPECT_EQ(vault_->public_key("agent_k", 1, KeyType::x25519).error(), Code::key_type_mismatch);
  EXPECT_EQ(vault_->key_pair("agent_k", std::nullopt, KeyType::x25519).error(),
            Code::key_type_mismatch);
  make("agent_k", 32);
  EXPECT_TRUE(vault_->public_key("agent_k", std::nullopt, KeyType::x25519));
  EXPECT_EQ(vault_->public_key("agent_k", 2, KeyType::ed25519).error(), Code::key_type_mismatch);
  EXPECT_TRUE(vault_->public_key("agent_k", 1, KeyType::ed25519));
}

// A secret of another length and a type that does not match are refused
// from the records alone: with the store's files gone, the answer is the
// same and nothing is recorded.
TEST_F(KeyPairTest, RefusalsReadNothing) {
  for (std::uint8_t n : {1, 16, 31, 33, 64}) {
    const std::string label = "agent_n" + std::to_string(n);
    make(label, n);
    fs::remove(key_file(label, 1));
    EXPECT_EQ(vault_->key_pair(label, std::nullopt, KeyType::ed25519).error(),
              Code::unsuitable_secret)
        << int{n};
  }
  make("agent_t", 32);
  ASSERT_TRUE(vault_->public_key("agent_t", 1, KeyType::x25519));
  fs::remove(key_file("agent_t", 1));
  EXPECT_EQ(vault_->public_key("agent_t", 1, KeyType::ed25519).error(), Code::key_type_mismatch);
  EXPECT_EQ(vault_->public_key("agent_t", 1, KeyType::x25519).error(),
            Code::secret_missing_from_store);
  EXPECT_EQ(recorded().entries.size(), 1U);
}

TEST_F(KeyPairTest, LookupFailuresAreThoseOfReveal) {
  make("agent_d", 32);
  ASSERT_TRUE(vault_->public_key("agent_d", 1, KeyType::ed25519));
  EXPECT_EQ(vault_->public_key("agent_d", 2, KeyType::ed25519).error(), Code::secret_not_found);
  EXPECT_EQ(vault_->public_key("agent_none", std::nullopt, KeyType::ed25519).error(),
            Code::secret_not_found);
  ASSERT_TRUE(vault_->remove("agent_d", 1));
  EXPECT_EQ(vault_->public_key("agent_d", 1, KeyType::ed25519).error(), Code::secret_deleted);
  EXPECT_EQ(vault_->public_key("agent_d", std::nullopt, KeyType::ed25519).error(),
            Code::secret_not_found);
  // The deleted version's type went with it.
  EXPECT_TRUE(recorded().entries.empty());
}

TEST_F(KeyPairTest, LabelsAreCheckedAsTheToolsTakeThem) {
  EXPECT_TRUE(vault_->check_label("agent_x"));
  EXPECT_EQ(vault_->check_label("agent_a.b").error(), Code::invalid_label);
  EXPECT_EQ(vault_->check_label("").error(), Code::invalid_label);
  EXPECT_EQ(vault_->check_label("agent_" + std::string(59, 'a')).error(), Code::invalid_label);
  EXPECT_EQ(vault_->check_label("other_x").error(), Code::label_prefix_mismatch);
}

// Entries of versions that are gone (a delete interrupted before it dropped
// the entry, a label whose records were pruned) are dropped by the prune and
// by the next type recorded.
TEST_F(KeyPairTest, EntriesOfVersionsThatAreGoneAreDropped) {
  make("agent_p", 32);
  make("agent_p", 32);
  ASSERT_TRUE(vault_->public_key("agent_p", 1, KeyType::ed25519));
  ASSERT_TRUE(vault_->public_key("agent_p", 2, KeyType::ed25519));
  {
    // Version 1 marked deleted as an interrupted delete leaves it: the
    // record is deleted, its entry still there.
    auto journal = journal::Journal::open(root_.state());
    ASSERT_TRUE(journal);
    auto records = journal->records();
    ASSERT_TRUE(records);
    journal::Record first = records->front();
    first.deleted = true;
    ASSERT_TRUE(journal->write(first));
    EXPECT_EQ(journal->key_types()->entries.size(), 2U);
    auto pruned = journal->prune(std::span(&first, 1));
    ASSERT_TRUE(pruned);
    EXPECT_EQ(pruned->removed, 1U);
  }
  EXPECT_EQ(recorded().entries,
            (std::vector<journal::KeyTypeEntry>{{"agent_p", 2, KeyType::ed25519}}));

  // An entry naming no record, written by hand: the next type recorded
  // drops it; a lookup of a recorded version changes nothing.
  {
    auto journal = journal::Journal::open(root_.state());
    journal::KeyTypes types = *journal->key_types();
    types.add("agent_ghost", 4, KeyType::x25519);
    ASSERT_TRUE(journal->write_key_types(types));
  }
  ASSERT_TRUE(vault_->public_key("agent_p", 2, KeyType::ed25519));
  EXPECT_EQ(recorded().entries.size(), 2U);
  make("agent_q", 32);
  ASSERT_TRUE(vault_->public_key("agent_q", 1, KeyType::x25519));
  EXPECT_EQ(recorded().entries,
            (std::vector<journal::KeyTypeEntry>{{"agent_p", 2, KeyType::ed25519},
                                                {"agent_q", 1, KeyType::x25519}}));
}

// A type word a newer vault recorded matches no type this one asks for.
TEST_F(KeyPairTest, AnUnknownRecordedTypeMatchesNothing) {
  make("agent_u", 32);
  {
    auto journal = journal::Journal::open(root_.state());
    journal::KeyTypes types;
    types.entries.push_back({"agent_u", 1, Word<KeyType>::read("secp256k1")});
    ASSERT_TRUE(journal->write_key_types(types));
  }
  EXPECT_EQ(vault_->public_key("agent_u", 1, KeyType::ed25519).error(), Code::key_type_mismatch);
  EXPECT_EQ(vault_->public_key("agent_u", 1, KeyType::x25519).error(), Code::key_type_mismatch);
}

// The file: strict, ordered, and never read through a link.
TEST(KeyTypesFile, ReadsWhatItWritesAndRefusesTheRest) {
  journal::KeyTypes types;
  types.add("b", 1, KeyType::x25519);
  types.add("a", 2, KeyType::ed25519);
  types.add("a", 10, KeyType::x25519);
  types.add("a", 2, KeyType::x25519);  // a version keeps its first type
  const auto text = journal::serialize(types);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"keys":[{"label":"a","version":2,"type":"ed25519"},)"
      R"({"label":"a","version":10,"type":"x25519"},{"label":"b","version":1,"type":"x25519"}]})");
  EXPECT_EQ(journal::parse_key_types(*text), types);
  EXPECT_TRUE(journal::parse_key_types(R"({"keys":[]})"));
  for (
      std::string_view bad : {
          R"({})",
          R"({"keys":[],"more":1})",
          R"({"keys":{}})",
          R"({"keys":[{"label":"a","version":1}]})",
          R"({"keys":[{"label":"a","version":1,"type":"x25519","at":0}]})",
          R"({"keys":[{"label":"a","version":-1,"type":"x25519"}]})",
          R"({"keys":[{"label":"a","version":1,"type":null}]})",
          R"({"keys":[{"label":"b","version":1,"type":"x25519"},{"label":"a","version":1,"type":"x25519"}]})",
          R"({"keys":[{"label":"a","version":1,"type":"x25519"},{"label":"a","version":1,"type":"x25519"}]})",
          R"({"keys":[],"keys":[]})",
          "",
      }) {
    EXPECT_EQ(journal::parse_key_types(bad).error(), Code::invalid_state) << bad;
  }
}

TEST_F(KeyPairTest, AKeyTypesFileThatIsNotARegularFileIsInvalid) {
  make("agent_l", 32);
  const fs::path file = root_.state() / std::string(journal::key_types_file_name);
  {
    std::ofstream out(root_.path() / "elsewhere.json");
    out << R"({"keys":[]})";
  }
  fs::create_symlink(root_.path() / "elsewhere.json", file);
  EXPECT_EQ(vault_->public_key("agent_l", 1, KeyType::x25519).error(), Code::invalid_state);
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(vault_->public_key("agent_l", 1, KeyType::x25519).error(), Code::invalid_state);
}

}  // namespace
}  // namespace velmorin::app
