// The linux_secret_service store against a real Secret Service (see
// keyring_fixture.hpp for how it is provided, and for
// VELMORIN_SKIP_SECRET_SERVICE).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyring_fixture.hpp"
#include "velmorin/random_bytes/secret_service.hpp"
#include "velmorin/random_bytes/storage.hpp"
#include "velmorin/test_support/process.hpp"
#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::test {
namespace {

namespace storage = velmorin::storage;

const velmorin::config::Store store = velmorin::config::LinuxSecretService{};

// A label of its own for every test, so runs and parallel tests never share
// an item under the vault's one service name.
std::string unique_label() { return "storage_test_" + random_hex(6); }

class SecretServiceStoreTest : public KeyringTest {
 protected:
  void SetUp() override {
    KeyringTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The store's own path to the service answers too.
    auto probe = storage::read(store, entry_);
    ASSERT_FALSE(probe.has_value());
    ASSERT_EQ(probe.error(), storage::Error::missing) << no_service;
  }
  void TearDown() override { (void)velmorin::secret_service::remove(storage::service_name, entry_); }

  const std::string entry_ = storage::entry_name(unique_label(), 3);
};

TEST_F(SecretServiceStoreTest, SavesReadsAndRemoves) {
  for (std::size_t size : {1u, 16u, 64u}) {
    const std::string entry = storage::entry_name(unique_label(), size);
    Bytes secret = random_bytes(size);
    secret.front() = 0;
    auto receipt = storage::save(store, entry, secret);
    ASSERT_TRUE(receipt) << size;
    EXPECT_EQ(receipt->reference, "vault:velmorin-vault/" + entry);
    EXPECT_EQ(receipt->backend, velmorin::config::Backend::linux_secret_service);
    EXPECT_FALSE(receipt->store_name.has_value());

    auto read = storage::read(store, entry);
    ASSERT_TRUE(read) << size;
    EXPECT_TRUE(read->equals(secret)) << size;

    auto removed = storage::remove(store, entry);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, storage::Removed::deleted);
    EXPECT_EQ(storage::read(store, entry).error(), storage::Error::missing);
    removed = storage::remove(store, entry);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, storage::Removed::already_gone);
  }
}

TEST_F(SecretServiceStoreTest, NeverOverwrites) {
  const Bytes first = random_bytes(32);
  ASSERT_TRUE(storage::save(store, entry_, first));
  auto second = storage::save(store, entry_, random_bytes(32));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), storage::Error::failed);
  auto read = storage::read(store, entry_);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->equals(first));
}

TEST_F(SecretServiceStoreTest, AnItemWrittenByAnotherClientIsNotOverwritten) {
  ASSERT_EQ(run_process({"secret-tool", "store", "--label=x", "service", "velmorin-vault",
                         "username", entry_},
                        {}, "theirs")
                .status,
            0);
  EXPECT_EQ(storage::save(store, entry_, random_bytes(8)).error(), storage::Error::failed);
  auto read = storage::read(store, entry_);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->equals(velmorin::SecretBuffer::copy_of(std::string_view("theirs")).span()));
}

TEST_F(SecretServiceStoreTest, ItemRemovedByHandIsMissing) {
  ASSERT_TRUE(storage::save(store, entry_, random_bytes(20)));
  ASSERT_EQ(run_process({"secret-tool", "clear", "service", "velmorin-vault", "username", entry_})
                .status,
            0);
  EXPECT_EQ(storage::read(store, entry_).error(), storage::Error::missing);
  auto removed = storage::remove(store, entry_);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, storage::Removed::already_gone);
}

TEST_F(SecretServiceStoreTest, SizesOutOfBoundsTouchNothing) {
  for (std::size_t size : {0u, 65u}) {
    auto saved = storage::save(store, entry_, Bytes(size, 7));
    ASSERT_FALSE(saved) << size;
    EXPECT_EQ(saved.error(), storage::Error::out_of_bounds) << size;
    EXPECT_EQ(storage::read(store, entry_).error(), storage::Error::missing) << size;
  }
}

// An imported value of up to 255 bytes is saved and read back whole; one
// byte more touches nothing.
TEST_F(SecretServiceStoreTest, ImportedValuesUpTo255Bytes) {
  Bytes secret = random_bytes(255);
  secret.front() = 0;
  ASSERT_TRUE(storage::save(store, entry_, secret, velmorin::journal::max_imported_n));
  auto read = storage::read(store, entry_, velmorin::journal::max_imported_n);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->equals(secret));
  ASSERT_TRUE(storage::remove(store, entry_));

  auto longer = storage::save(store, entry_, Bytes(256, 7), velmorin::journal::max_imported_n);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), storage::Error::out_of_bounds);
  EXPECT_EQ(storage::read(store, entry_).error(), storage::Error::missing);
}

// libdbus resolves the bus address once per process: a fresh process with an
// address that leads nowhere.
TEST(SecretServiceStoreNoBus, EveryOperationFails) {
  if (env_is(secret_service_child, "store-no-bus")) {
    const std::string entry = storage::entry_name(unique_label(), 1);
    EXPECT_EQ(storage::save(store, entry, Bytes{1, 2, 3}).error(), storage::Error::failed);
    EXPECT_EQ(storage::read(store, entry).error(), storage::Error::failed);
    EXPECT_EQ(storage::remove(store, entry).error(), storage::Error::failed);
    return;
  }
  const TestDir scratch;
  auto child = run_process(
      {self_executable(), "--gtest_filter=SecretServiceStoreNoBus.EveryOperationFails"},
      {{secret_service_child, "store-no-bus"},
       {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "none").string()}});
  EXPECT_EQ(child.status, 0) << child.out;
}

}  // namespace
}  // namespace velmorin::test
