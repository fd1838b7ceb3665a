#pragma once
// What the tests against a real Secret Service share. scripts/with-keyring.sh
// starts an unlocked gnome-keyring in a private session bus, and the test
// command runs every test inside it. Without a reachable service these tests
// fail; VELMORIN_SKIP_SECRET_SERVICE=1 skips them on a machine that has none.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "velmorin/random_bytes/os_random.hpp"
#include "velmorin/random_bytes/secret_service.hpp"

namespace velmorin::test {

using Bytes = std::vector<std::uint8_t>;

// Set in a child process that re-runs one test of this binary, to the case it
// plays (libdbus resolves the bus address once per process, so each bus
// environment needs a fresh one).
inline constexpr const char* secret_service_child = "VELMORIN_SECRET_SERVICE_CHILD";

[[nodiscard]] inline bool env_is(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set != nullptr && value == set;
}

[[nodiscard]] inline Bytes random_bytes(std::size_t size) {
  Bytes raw(size);
  EXPECT_TRUE(velmorin::os_random(raw));
  return raw;
}

// `bytes` random bytes as lower-case hex, for names no other run can share.
[[nodiscard]] inline std::string random_hex(std::size_t bytes) {
  std::string hex;
  for (auto b : random_bytes(bytes)) {
    hex += "0123456789abcdef"[b >> 4];
    hex += "0123456789abcdef"[b & 15];
  }
  return hex;
}

// Every test works under its own service name (or, with the vault's fixed
// service name, its own entry names), so runs and parallel tests never meet.
// SetUp skips on request and fails at once when no service answers.
class KeyringTest : public testing::Test {
 protected:
  void SetUp() override {
    if (env_is("VELMORIN_SKIP_SECRET_SERVICE", "1")) {
      GTEST_SKIP() << "VELMORIN_SKIP_SECRET_SERVICE=1";
    }
    auto probe = secret_service::Keyring().get(service_, "probe");
    ASSERT_FALSE(probe.has_value());
    ASSERT_EQ(probe.error(), secret_service::KeyringFailure::missing) << no_service;
  }

  static constexpr const char* no_service =
      "no Secret Service reachable: run under scripts/with-keyring.sh, or set "
      "VELMORIN_SKIP_SECRET_SERVICE=1 to skip these tests";

  const std::string service_ = "velmorin-test-" + random_hex(8);
};

}  // namespace velmorin::test
