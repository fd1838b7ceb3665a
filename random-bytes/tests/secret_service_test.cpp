// Runs against a real Secret Service (see keyring_fixture.hpp for how it is
// provided, and for VELMORIN_SKIP_SECRET_SERVICE).

#include "velmorin/random_bytes/secret_service.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "stores/dbus_library.hpp"
#include "keyring_fixture.hpp"
#include "velmorin/test_support/process.hpp"
#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::test {
namespace {

namespace ss = velmorin::secret_service;

class SecretServiceTest : public KeyringTest {
 protected:
  // Runs secret-tool with the given arguments; its standard output and exit status.
  static ProcessResult secret_tool(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), "secret-tool");
    return run_process(args, {}, input);
  }
};

TEST_F(SecretServiceTest, RoundTripsBinarySecretsOfEverySize) {
  for (std::size_t size = 1; size <= 64; ++size) {
    Bytes secret = random_bytes(size);
    // Zero bytes at both ends and in the middle, where a C string would end.
    secret.front() = 0;
    secret[size / 2] = 0;
    secret.back() = 0;
    const std::string user = "entry#" + std::to_string(size);
    ASSERT_TRUE(ss::Keyring().create(service_, user, secret)) << size;
    auto read = ss::Keyring().get(service_, user);
    ASSERT_TRUE(read) << size;
    EXPECT_TRUE(read->equals(secret)) << size;
    ASSERT_TRUE(ss::Keyring().remove(service_, user)) << size;
  }
}

// While another client stores and clears items, the service drops and
// re-creates its item objects now and then, so an item path found by a search
// can be unknown a moment later. Such a call searches again on a new
// connection instead of failing: before that, about one run of these round
// trips in three failed here.
TEST_F(SecretServiceTest, RoundTripsWhileAnotherClientWrites) {
  std::atomic<bool> stop = false;
  const std::string other = service_ + "-other";
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) {
      const std::string user = "noise#" + std::to_string(i);
      secret_tool({"store", "--label=noise", "service", other, "username", user}, "x");
      secret_tool({"clear", "service", other, "username", user});
    }
  });
  for (std::size_t round = 0; round < 192; ++round) {
    SCOPED_TRACE(round);
    const Bytes secret = random_bytes(1 + round % 64);
    const std::string user = "entry#" + std::to_string(round);
    EXPECT_TRUE(ss::Keyring().create(service_, user, secret));
    auto read = ss::Keyring().get(service_, user);
    EXPECT_TRUE(read && read->equals(secret));
    EXPECT_TRUE(ss::Keyring().remove(service_, user));
  }
  stop = true;
  writer.join();
}

// Refusing to replace an item, and telling a missing one apart, are what
// the store promises and are tested with every store's
// (store_contract_test.cpp). Items are told apart by both attributes.
TEST_F(SecretServiceTest, ServiceAndUserEachTellItemsApart) {
  const Bytes first = random_bytes(32);
  const Bytes second = random_bytes(32);
  const Bytes third = random_bytes(32);
  ASSERT_TRUE(ss::Keyring().create(service_, "label#1", first));
  ASSERT_TRUE(ss::Keyring().create(service_ + "-other", "label#1", second));
  ASSERT_TRUE(ss::Keyring().create(service_, "label#2", third));
  const std::pair<std::string, std::string> names[] = {
      {service_, "label#1"}, {service_ + "-other", "label#1"}, {service_, "label#2"}};
  const Bytes* secrets[] = {&first, &second, &third};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto read = ss::Keyring().get(names[i].first, names[i].second);
    ASSERT_TRUE(read) << i;
    EXPECT_TRUE(read->equals(*secrets[i])) << i;
  }
  for (const auto& [service, user] : names) EXPECT_TRUE(ss::Keyring().remove(service, user));
}

TEST_F(SecretServiceTest, SeveralMatchingItemsAreAFailure) {
  // secret-tool replaces items with equal attributes, so the two items differ
  // in one more attribute; both still match (service, user).
  for (const char* extra : {"1", "2"}) {
    auto stored = secret_tool(
        {"store", "--label=x", "service", service_, "username", "twice#1", "extra", extra}, "abc");
    ASSERT_EQ(stored.status, 0);
  }
  for (auto failure : {ss::Keyring().get(service_, "twice#1").error(),
                       ss::Keyring().remove(service_, "twice#1").error(),
                       ss::Keyring().create(service_, "twice#1", Bytes{1}).error()}) {
    EXPECT_EQ(failure, ss::KeyringFailure::failed);
  }
  EXPECT_EQ(secret_tool({"clear", "service", service_, "username", "twice#1"}).status, 0);
}

TEST_F(SecretServiceTest, SecretToolReadsWhatWeWrite) {
  const std::string entry = "ours#" + random_hex(4);
  Bytes secret = random_bytes(40);
  secret[3] = 0;
  ASSERT_TRUE(ss::Keyring().create("velmorin-vault", entry, secret));
  auto lookup = secret_tool({"lookup", "service", "velmorin-vault", "username", entry});
  EXPECT_EQ(lookup.status, 0);
  EXPECT_TRUE(lookup.out == std::string(secret.begin(), secret.end()))
      << "secret-tool read " << lookup.out.size() << " bytes";
  ASSERT_TRUE(ss::Keyring().remove("velmorin-vault", entry));
  EXPECT_NE(secret_tool({"lookup", "service", "velmorin-vault", "username", entry}).status, 0);
}

TEST_F(SecretServiceTest, WeReadWhatSecretToolWrites) {
  const std::string entry = "theirs#" + random_hex(4);
  const std::string secret("s3cr\0t-\x01\xff", 9);
  ASSERT_EQ(
      secret_tool({"store", "--label=x", "service", "velmorin-vault", "username", entry}, secret)
          .status,
      0);
  auto read = ss::Keyring().get("velmorin-vault", entry);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->equals(velmorin::SecretBuffer::copy_of(secret).span()));
  ASSERT_TRUE(ss::Keyring().remove("velmorin-vault", entry));
  EXPECT_NE(secret_tool({"lookup", "service", "velmorin-vault", "username", entry}).status, 0);
}

TEST_F(SecretServiceTest, RejectsNamesThatAreNotDbusStrings) {
  const std::string with_nul("a\0b", 3);
  for (const std::string& bad : {std::string(), with_nul, std::string("\xff\xfe")}) {
    EXPECT_EQ(ss::Keyring().get(service_, bad).error(), ss::KeyringFailure::failed);
    EXPECT_EQ(ss::Keyring().create(service_, bad, Bytes{1}).error(), ss::KeyringFailure::failed);
    EXPECT_EQ(ss::Keyring().remove(bad, "user").error(), ss::KeyringFailure::failed);
  }
}

// Every call of the client fails, as a child process sees it.
void expect_every_call_fails() {
  const std::string service = "velmorin-test-" + random_hex(8);
  auto read = ss::Keyring().get(service, "entry#1");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ss::KeyringFailure::failed);
  auto created = ss::Keyring().create(service, "entry#1", Bytes{1, 2, 3});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), ss::KeyringFailure::failed);
  auto removed = ss::Keyring().remove(service, "entry#1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), ss::KeyringFailure::failed);
}

// libdbus resolves the session bus address once per process, so each
// environment gets a fresh process: this test binary, running only this test.
TEST(SecretServiceNoBus, EveryCallFails) {
  if (env_is(secret_service_child, "no-bus")) {
    expect_every_call_fails();
    return;
  }
  const std::vector<std::string> argv = {self_executable(),
                                         "--gtest_filter=SecretServiceNoBus.EveryCallFails"};
  const TestDir scratch;
  const std::string dir = scratch.path().string();

  // A bus address that leads nowhere: no fall-back to any other bus.
  auto nowhere = run_process(argv, {{secret_service_child, "no-bus"},
                                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir + "/none"},
                                    {"DISPLAY", std::nullopt}});
  EXPECT_EQ(nowhere.status, 0) << nowhere.out;

  // No address at all, as MCP clients start servers: only the user bus
  // socket would do, and autolaunching must not be tried even with a display.
  const std::string user_bus = "/run/user/" + std::to_string(::geteuid()) + "/bus";
  if (velmorin::secret_service::detail::usable_user_bus(user_bus, ::geteuid())) {
    std::cout << "skipped the case without an address: " << user_bus << " exists\n";
  } else {
    auto stripped = run_process(argv, {{secret_service_child, "no-bus"},
                                       {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                       {"XDG_RUNTIME_DIR", dir},
                                       {"DISPLAY", ":velmorin-none"}});
    EXPECT_EQ(stripped.status, 0) << stripped.out;
  }
}

// MCP clients start servers without DBUS_SESSION_BUS_ADDRESS; the client
// then takes /run/user/<euid>/bus. The test gives it one without touching the
// machine's: in a private mount namespace, a fresh /run/user holds the
// keyring session's socket, and the child runs without the address.
TEST(SecretServiceUserBus, TakenWithoutABusAddress) {
  if (env_is(secret_service_child, "user-bus")) {
    ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    const std::string service = "velmorin-test-" + random_hex(8);
    auto read = ss::Keyring().get(service, "entry#1");
    ASSERT_FALSE(read);
    ASSERT_EQ(read.error(), ss::KeyringFailure::missing);
    ASSERT_TRUE(ss::Keyring().create(service, "entry#1", Bytes{0, 1, 2}));
    read = ss::Keyring().get(service, "entry#1");
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->equals(Bytes{0, 1, 2}));
    EXPECT_TRUE(ss::Keyring().remove(service, "entry#1"));
    return;
  }
  if (env_is("VELMORIN_SKIP_SECRET_SERVICE", "1")) {
    GTEST_SKIP() << "VELMORIN_SKIP_SECRET_SERVICE=1";
  }
  // Root gets a mount namespace directly; anyone else through a user
  // namespace in which they are root.
  const std::string unshare_flags = ::geteuid() == 0 ? "-m" : "-rm";
  if (run_process({"unshare", unshare_flags, "true"}).status != 0) {
    GTEST_SKIP() << "mount namespaces are not available here";
  }
  const std::string script = R"sh(
set -e
mount -t tmpfs -o mode=0755 velmorin-test /run/user
mkdir -m 0700 "/run/user/$(id -u)"
exec bash "$1" bash -c '
  socket=${DBUS_SESSION_BUS_ADDRESS#unix:path=}
  socket=${socket%%,*}
  bus=/run/user/$(id -u)/bus
  : > "$bus"
  mount --bind "$socket" "$bus"
  exec env -u DBUS_SESSION_BUS_ADDRESS "$@"
' user-bus "${@:2}"
)sh";
  auto child = run_process({"unshare", unshare_flags, "bash", "-c", script, "user-bus",
                            VELMORIN_SOURCE_DIR "/scripts/with-keyring.sh", self_executable(),
                            "--gtest_filter=SecretServiceUserBus.TakenWithoutABusAddress"},
                           {{secret_service_child, "user-bus"}});
  EXPECT_EQ(child.status, 0) << child.out;
}

// Locking the default collection would disturb every other test sharing the
// keyring, so this runs in a keyring session of its own.
TEST(SecretServiceLocked, EveryCallFailsAtOnce) {
  if (env_is(secret_service_child, "locked")) {
    const std::string service = "velmorin-test-" + random_hex(8);
    ASSERT_TRUE(ss::Keyring().create(service, "kept#1", Bytes{9, 9, 9}));
    auto locked =
        run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                     "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                     "array:objpath:/org/freedesktop/secrets/aliases/default"});
    ASSERT_EQ(locked.status, 0) << locked.out;
    // Reading and deleting the item, or creating another, would each need an
    // unlock prompt: none is shown and nothing waits.
    EXPECT_EQ(ss::Keyring().get(service, "kept#1").error(), ss::KeyringFailure::failed);
    EXPECT_EQ(ss::Keyring().remove(service, "kept#1").error(), ss::KeyringFailure::failed);
    EXPECT_EQ(ss::Keyring().create(service, "kept#1", Bytes{1}).error(),
              ss::KeyringFailure::failed);
    EXPECT_EQ(ss::Keyring().create(service, "new#1", Bytes{1}).error(), ss::KeyringFailure::failed);
    return;
  }
  if (env_is("VELMORIN_SKIP_SECRET_SERVICE", "1")) {
    GTEST_SKIP() << "VELMORIN_SKIP_SECRET_SERVICE=1";
  }
  auto child =
      run_process({"bash", VELMORIN_SOURCE_DIR "/scripts/with-keyring.sh", self_executable(),
                   "--gtest_filter=SecretServiceLocked.EveryCallFailsAtOnce"},
                  {{secret_service_child, "locked"}});
  EXPECT_EQ(child.status, 0) << child.out;
}

}  // namespace
}  // namespace velmorin::test
