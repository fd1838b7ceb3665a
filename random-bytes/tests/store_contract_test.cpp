// What the vault relies on from every store, run against each: the
// private-file store in a private temporary directory, and the Secret
// Service store in a real keyring (see keyring_fixture.hpp for how it is
// provided, and for VELMORIN_SKIP_SECRET_SERVICE). Every call goes through
// the storage entry points with one client kept for the test, as the server
// makes them. What only one store has (directory checks, links, files of
// another user; the bus and the service's items) is tested beside that store.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "keyring_fixture.hpp"
#include "velmorin/random_bytes/secret_service.hpp"
#include "velmorin/random_bytes/storage.hpp"
#include "velmorin/test_support/process.hpp"
#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::test {
namespace {

enum class ContractStore { private_file, secret_service };

class StoreContract : public KeyringTest, public testing::WithParamInterface<ContractStore> {
 protected:
  void SetUp() override {
    if (keyring()) {
      KeyringTest::SetUp();
    } else {
      store_ = config::PrivateFile{dir_.path()};
    }
  }

  void TearDown() override {
    if (!keyring()) return;
    for (const std::string& entry : entries_) {
      (void)client_.remove(storage::service_name, entry);
    }
  }

  [[nodiscard]] bool keyring() const { return GetParam() == ContractStore::secret_service; }

  // An entry name no other test or run shares (the Secret Service store
  // keeps every entry under the vault's one service name); removed again
  // after the test.
  std::string fresh_entry(std::uint64_t version = 1) {
    entries_.push_back(storage::entry_name("contract_" + random_hex(6), version));
    return entries_.back();
  }

  [[nodiscard]] std::string reference_of(const std::string& entry) const {
    if (keyring()) return "vault:velmorin-vault/" + entry;
    return (dir_ / (entry + ".key")).string();
  }

  // Another program's item or file at the entry, holding `text`.
  void plant(const std::string& entry, std::string_view text) const {
    if (!keyring()) return write_file(dir_ / (entry + ".key"), text, 0600);
    ASSERT_EQ(run_process({"secret-tool", "store", "--label=x", "service", "velmorin-vault",
                           "username", entry},
                          {}, text)
                  .status,
              0);
  }

  // The entry removed behind the store's back.
  void remove_by_hand(const std::string& entry) const {
    if (!keyring()) {
      ASSERT_TRUE(std::filesystem::remove(dir_ / (entry + ".key")));
      return;
    }
    const auto cleared =
        run_process({"secret-tool", "clear", "service", "velmorin-vault", "username", entry});
    ASSERT_EQ(cleared.status, 0);
  }

  std::expected<storage::Receipt, storage::StoreError> save(
      const std::string& entry, const Bytes& bytes, std::size_t max_size = input_limits::max_n) {
    return storage::save(store_, client_, entry, bytes, max_size);
  }
  std::expected<SecretBuffer, storage::StoreError> read(
      const std::string& entry, std::size_t max_size = input_limits::max_n) {
    return storage::read(store_, client_, entry, max_size);
  }
  std::expected<storage::Removed, storage::StoreError> remove(const std::string& entry) {
    return storage::remove(store_, client_, entry);
  }

  const TestDir dir_;
  config::Store store_ = config::LinuxSecretService{};
  secret_service::Keyring client_;
  std::vector<std::string> entries_;
};

TEST_P(StoreContract, SavesReadsAndRemoves) {
  for (std::size_t size : {1u, 16u, 64u}) {
    SCOPED_TRACE(size);
    const std::string entry = fresh_entry(size);
    Bytes secret = random_bytes(size);
    // Zero bytes at both ends and in the middle, where a C string would end.
    secret.front() = 0;
    secret[size / 2] = 0;
    secret.back() = 0;
    auto receipt = save(entry, secret);
    ASSERT_TRUE(receipt.has_value());
    EXPECT_EQ(receipt->reference, reference_of(entry));
    EXPECT_EQ(receipt->backend,
              keyring() ? config::Backend::linux_secret_service : config::Backend::private_file);
    EXPECT_FALSE(receipt->store_name.has_value());

    auto back = read(entry);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->equals(secret));

    EXPECT_EQ(remove(entry), storage::Removed::deleted);
    EXPECT_EQ(read(entry).error(), storage::StoreError::missing);
    EXPECT_EQ(remove(entry), storage::Removed::already_gone);
  }
}

TEST_P(StoreContract, NeverOverwritesItsOwnEntry) {
  const std::string entry = fresh_entry();
  const Bytes first = random_bytes(32);
  ASSERT_TRUE(save(entry, first).has_value());
  EXPECT_EQ(save(entry, random_bytes(32)).error(), storage::StoreError::failed);
  auto back = read(entry);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->equals(first));
}

TEST_P(StoreContract, NeverOverwritesAnotherProgramsEntry) {
  const std::string entry = fresh_entry();
  plant(entry, "theirs");
  EXPECT_EQ(save(entry, random_bytes(8)).error(), storage::StoreError::failed);
  auto back = read(entry);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->equals(SecretBuffer::copy_of(std::string_view("theirs")).span()));
}

TEST_P(StoreContract, EntryRemovedByHandIsMissing) {
  const std::string entry = fresh_entry();
  ASSERT_TRUE(save(entry, random_bytes(20)).has_value());
  remove_by_hand(entry);
  EXPECT_EQ(read(entry).error(), storage::StoreError::missing);
  EXPECT_EQ(remove(entry), storage::Removed::already_gone);
}

TEST_P(StoreContract, SizesOutOfBoundsStoreNothing) {
  const std::string entry = fresh_entry();
  for (std::size_t size : {0u, 65u}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(save(entry, Bytes(size, 7)).error(), storage::StoreError::out_of_bounds);
    EXPECT_EQ(read(entry).error(), storage::StoreError::missing);
  }
}

// A value the owner imported may hold up to 255 bytes, saved and read back
// whole; one byte more stores nothing.
TEST_P(StoreContract, ImportedValuesUpTo255Bytes) {
  const std::string entry = fresh_entry();
  Bytes secret = random_bytes(255);
  secret.front() = 0;
  ASSERT_TRUE(save(entry, secret, input_limits::max_imported_n).has_value());
  auto back = read(entry, input_limits::max_imported_n);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->equals(secret));

  const std::string longer = fresh_entry();
  EXPECT_EQ(save(longer, Bytes(256, 7), input_limits::max_imported_n).error(),
            storage::StoreError::out_of_bounds);
  EXPECT_EQ(read(longer, input_limits::max_imported_n).error(), storage::StoreError::missing);
}

TEST_P(StoreContract, EntryNamesOutOfBoundsReachNothing) {
  // The longest name there may be is one.
  const std::string longest = "contract_" + random_hex(6) + "_" + std::string(78, 'x');
  ASSERT_EQ(longest.size(), 100u);
  entries_.push_back(longest);
  ASSERT_TRUE(save(longest, random_bytes(1)).has_value());
  EXPECT_EQ(remove(longest), storage::Removed::deleted);

  for (const std::string& bad :
       {std::string(), longest + "x", std::string("a/b"), std::string(".."), std::string("a.b"),
        std::string("a b"), std::string("a\0b", 3), std::string("\xc3\xa9")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(save(bad, random_bytes(4)).error(), storage::StoreError::out_of_bounds);
    EXPECT_EQ(read(bad).error(), storage::StoreError::failed);
    EXPECT_EQ(remove(bad).error(), storage::StoreError::failed);
  }
  if (!keyring()) {
    EXPECT_TRUE(names_in(dir_.path()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStore, StoreContract,
                         testing::Values(ContractStore::private_file,
                                         ContractStore::secret_service),
                         [](const testing::TestParamInfo<ContractStore>& store_info) {
                           return store_info.param == ContractStore::private_file ? "PrivateFile"
                                                                                  : "SecretService";
                         });

}  // namespace
}  // namespace velmorin::test
