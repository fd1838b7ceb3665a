// The long-lived Secret Service client: many calls, from several threads, on
// one connection, and the deadline on every exchange with a bus or service
// that never answers. The first test needs the keyring session of
// scripts/with-keyring.sh (see keyring_fixture.hpp); the deadline tests
// make their own silent bus or service. Restarting the keyring daemon under a
// live client is tested end to end (tests/secret_service_session.py).

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "stores/dbus_library.hpp"
#include "keyring_fixture.hpp"
#include "velmorin/random_bytes/secret_service.hpp"
#include "velmorin/random_bytes/storage.hpp"
#include "velmorin/test_support/process.hpp"
#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::test {
namespace {

namespace ss = velmorin::secret_service;
namespace storage = velmorin::storage;

// A call that fails on a silent peer must give up after the five-second
// deadline. The bound is far above it, so a slow machine does not fail the
// test, and below the 25 seconds libdbus waits by default, so a wait that
// escaped the deadline does.
constexpr auto give_up_bound = std::chrono::seconds(15);

// Runs `call`, expects it to fail as `failed`, and within the bound.
template <class Call>
void expect_fails_in_time(const char* what, Call call) {
  const auto start = std::chrono::steady_clock::now();
  const bool failed = call();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(failed) << what;
  EXPECT_LT(took, give_up_bound) << what << " waited past its deadline";
}

using SecretServiceClient = KeyringTest;

TEST_F(SecretServiceClient, ManyCallsFromSeveralThreadsShareOneClient) {
  const std::string& service = service_;
  ss::Keyring client;
  auto probe = client.get(service, "probe");
  ASSERT_FALSE(probe);
  ASSERT_EQ(probe.error(), ss::KeyringFailure::missing) << no_service;

  // Each thread creates, reads back, refuses to replace and removes entries
  // of its own; all of them go through the one client at once.
  constexpr int threads = 4;
  constexpr int entries = 4;
  std::vector<std::string> errors(threads);
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int e = 0; e < entries; ++e) {
          const std::string user = "t" + std::to_string(t) + "#" + std::to_string(e);
          Bytes secret(static_cast<std::size_t>(1 + t * entries + e), static_cast<std::uint8_t>(t));
          secret.back() = static_cast<std::uint8_t>(e);
          if (!client.create(service, user, secret)) errors[t] += user + ": create; ";
          auto read = client.get(service, user);
          if (!read || !read->equals(secret)) errors[t] += user + ": read back; ";
          auto again = client.create(service, user, Bytes{1});
          if (again || again.error() != ss::KeyringFailure::failed)
            errors[t] += user + ": replaced; ";
          if (!client.remove(service, user)) errors[t] += user + ": remove; ";
          auto gone = client.get(service, user);
          if (gone || gone.error() != ss::KeyringFailure::missing)
            errors[t] += user + ": not gone; ";
        }
      });
    }
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
}

// A bus that accepts the connection and then never says a word: the
// greeting and the registration must not wait for it.
TEST(SecretServiceDeadline, SilentBusFailsInTime) {
  const TestDir dir;
  const std::string socket_path = (dir / "bus").string();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // Connections wait in the backlog, accepted by the kernel, never answered.
  ASSERT_EQ(::listen(fd, 16), 0);

  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> previous =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);
  ss::Keyring client;
  expect_fails_in_time("get", [&] {
    auto read = client.get("velmorin-test", "entry#1");
    return !read && read.error() == ss::KeyringFailure::failed;
  });
  if (previous) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ::close(fd);
}

// Claims the Secret Service's name on the current session bus and never
// reads a message: every call to the service is left unanswered. The
// returned connection holds the name until it is destroyed.
std::optional<velmorin::secret_service::detail::BusConnection> claim_service_name() {
  namespace detail = velmorin::secret_service::detail;
  auto connection = detail::connect_session_bus();
  if (!connection) return std::nullopt;
  const auto& dbus = connection->dbus();
  detail::BusMessage call =
      connection->method(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "RequestName");
  if (!call) return std::nullopt;
  DBusMessageIter it;
  dbus.message_iter_init_append(call.get(), &it);
  const dbus_uint32_t flags = DBUS_NAME_FLAG_DO_NOT_QUEUE;
  if (!detail::append_string(dbus, &it, DBUS_TYPE_STRING, "org.freedesktop.secrets") ||
      !dbus.message_iter_append_basic(&it, DBUS_TYPE_UINT32, &flags)) {
    return std::nullopt;
  }
  detail::BusMessage reply = connection->send(call, detail::reply_timeout_ms);
  if (!reply || !dbus.message_has_signature(reply.get(), "u") ||
      !dbus.message_iter_init(reply.get(), &it)) {
    return std::nullopt;
  }
  dbus_uint32_t result = 0;
  dbus.message_iter_get_basic(&it, &result);
  if (result != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) return std::nullopt;
  return std::move(*connection);
}

// A service that owns its name on a working bus but never answers: the
// client and the store give up on it within the deadline, as a failure.
TEST(SecretServiceDeadline, SilentServiceFailsInTime) {
  if (env_is(secret_service_child, "silent-service")) {
    auto silent = claim_service_name();
    ASSERT_TRUE(silent) << "could not claim org.freedesktop.secrets on the private bus";
    ss::Keyring client;
    expect_fails_in_time("get", [&] {
      auto read = client.get("velmorin-test", "entry#1");
      return !read && read.error() == ss::KeyringFailure::failed;
    });
    // The store's save, as a generate makes it: storage_failed for the caller.
    const velmorin::config::Store store = velmorin::config::LinuxSecretService{};
    expect_fails_in_time("save", [&] {
      auto saved = storage::save(store, client, "entry#1", Bytes{1, 2, 3});
      return !saved && saved.error() == storage::StoreError::failed;
    });
    return;
  }
  // A private bus of its own, without any keyring.
  auto child = run_process({"dbus-run-session", "--", self_executable(),
                            "--gtest_filter=SecretServiceDeadline.SilentServiceFailsInTime"},
                           {{secret_service_child, "silent-service"}, {"DISPLAY", std::nullopt}});
  EXPECT_EQ(child.status, 0) << child.out;
}

}  // namespace
}  // namespace velmorin::test
