// The linux_secret_service store where no Secret Service can be reached.
// What it promises when one can is tested with every store's
// (store_contract_test.cpp).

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

// libdbus resolves the bus address once per process: a fresh process with an
// address that leads nowhere.
TEST(SecretServiceStoreNoBus, EveryOperationFails) {
  if (env_is(secret_service_child, "store-no-bus")) {
    const std::string entry = storage::entry_name(unique_label(), 1);
    secret_service::Keyring client;
    EXPECT_EQ(storage::save(store, client, entry, Bytes{1, 2, 3}).error(),
              storage::StoreError::failed);
    EXPECT_EQ(storage::read(store, client, entry).error(), storage::StoreError::failed);
    EXPECT_EQ(storage::remove(store, client, entry).error(), storage::StoreError::failed);
    return;
  }
  const TestDir scratch;
  auto child =
      run_process({self_executable(), "--gtest_filter=SecretServiceStoreNoBus.EveryOperationFails"},
                  {{secret_service_child, "store-no-bus"},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (scratch / "none").string()}});
  EXPECT_EQ(child.status, 0) << child.out;
}

}  // namespace
}  // namespace velmorin::test
