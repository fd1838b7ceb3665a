// The read-only probe: the line the executable's hidden probe mode prints
// and check reads back, and the count of items per entry name against a real
// Secret Service (see keyring_fixture.hpp).

#include "velmorin/random_bytes/secret_service_probe.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keyring_fixture.hpp"
#include "velmorin/test_support/process.hpp"

namespace velmorin::test {
namespace {

namespace ss = velmorin::secret_service;

TEST(ProbeLine, CarriesTheUserAndTheAddressAcross) {
  const std::vector<ss::ProbeResult> results = {
      {ss::Probe::unlocked},
      {ss::Probe::no_bus},
      {ss::Probe::other_users_bus, 1001, "unix:path=/tmp/dbus-AbC,guid=00"},
      {ss::Probe::other_users_service, 4242, ""},
      {ss::Probe::refused_address, 0, "tcp:host=localhost,port=1; and spaces"},
  };
  for (const auto& result : results) {
    const std::string line = ss::probe_line(result);
    SCOPED_TRACE(line);
    EXPECT_EQ(ss::read_probe_line(line), result);
  }
  EXPECT_EQ(ss::probe_line({ss::Probe::other_users_bus, 1001, "unix:path=/b"}),
            "other_users_bus 1001 unix:path=/b");
  for (const char* bad : {"", "unknown", "unlocked 5 x", "other_users_bus", "other_users_bus 1001",
                          "other_users_bus x unix:path=/b", "other_users_bus -1 unix:path=/b",
                          "other_users_bus  unix:path=/b", "no_bus "}) {
    EXPECT_EQ(ss::read_probe_line(bad), std::nullopt) << bad;
  }
}

class ItemCount : public KeyringTest {
 protected:
  static ProcessResult secret_tool(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), "secret-tool");
    return run_process(args, {}, input);
  }
};

// Two items of one entry name make every lookup of it fail; the count names
// that entry and no other, reading attributes only.
TEST_F(ItemCount, NamesTheEntriesThatSeveralItemsShare) {
  auto none = ss::count_items(service_);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->items, 0u);
  EXPECT_TRUE(none->shared.empty());

  ASSERT_TRUE(ss::Keyring().create(service_, "single#1", Bytes{1}));
  ASSERT_TRUE(ss::Keyring().create(service_, "twice#1", Bytes{2}));
  // secret-tool replaces an item with equal attributes, so the extra items
  // differ in one more attribute; each still matches (service, user).
  for (const char* extra : {"a", "b"}) {
    ASSERT_EQ(
        secret_tool(
            {"store", "--label=x", "service", service_, "username", "twice#1", "extra", extra}, "x")
            .status,
        0);
  }
  for (const char* extra : {"a", "b"}) {
    ASSERT_EQ(
        secret_tool(
            {"store", "--label=x", "service", service_, "username", "other#1", "extra", extra}, "x")
            .status,
        0);
  }
  // Items of another service name are not counted.
  ASSERT_TRUE(ss::Keyring().create(service_ + "-other", "twice#1", Bytes{4}));

  auto count = ss::count_items(service_);
  ASSERT_TRUE(count);
  EXPECT_EQ(count->items, 6u);
  EXPECT_EQ(count->shared, (std::vector<ss::SharedEntry>{{"other#1", 2}, {"twice#1", 3}}));
  // It is these entries the vault cannot read.
  EXPECT_EQ(ss::Keyring().get(service_, "twice#1").error(), ss::KeyringFailure::failed);
  EXPECT_TRUE(ss::Keyring().get(service_, "single#1"));

  EXPECT_EQ(secret_tool({"clear", "service", service_}).status, 0);
  EXPECT_EQ(secret_tool({"clear", "service", service_ + "-other"}).status, 0);
}

}  // namespace
}  // namespace velmorin::test
