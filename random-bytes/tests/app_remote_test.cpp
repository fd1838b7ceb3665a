// The vault end to end with the real HTTPS client against the loopback
// sealing service, an independent HPKE implementation, in both stores.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "loopback_service.hpp"
#include "one_call_store.hpp"
#include "velmorin/random_bytes/app.hpp"
#include "velmorin/random_bytes/storage.hpp"
#include "velmorin/test_support/vault_dir.hpp"

namespace velmorin::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Environment variable that every config names as the API key source; the suite sets it once, and
// the missing-key test unsets it and then puts it back.
constexpr const char* key_variable = "VELMORIN_APP_TEST_KEY";

class VaultRemoteTest : public ::testing::Test {
 protected:
  // Runs once for the suite. The loopback service starts only in a build made for it, so otherwise
  // service_ stays null and SetUp skips every test.
  static void SetUpTestSuite() {
    if (!test::built_for_test_service()) return;
    service_ = std::make_unique<test::SealedService>();
    ::setenv(key_variable, ("velm_" + std::string(43, 'K')).c_str(), 1);
  }
  static void TearDownTestSuite() { service_.reset(); }

  // Resetting before each test clears the service's script and its request log, which the request
  // counts below rely on.
  void SetUp() override {
    if (!service_) GTEST_SKIP() << "this build does not point at the loopback service";
    service_->reset();
  }

  // Pins the device key and firmware digest that the running service reports, so pin checks pass
  // unless a scripted answer asks the service to tamper.
  config::Config make_config(config::Mode mode, bool secret_service = false) const {
    config::Config c;
    c.state_dir = root_.state();
    if (secret_service)
      c.store = config::LinuxSecretService{};
    else
      c.store = config::PrivateFile{root_.keys()};
    c.label_prefix = "agent-";
    c.mode = mode;
    const Json& info = service_->info();
    c.remote = config::Remote{std::string(config::builtin_endpoint()),
                              key_variable,
                              {config::Pin{info["device_pk"], {info["fw_digest"]}}}};
    return c;
  }

  Vault vault(config::Mode mode, bool secret_service = false) {
    auto v = Vault::create(make_config(mode, secret_service));
    EXPECT_TRUE(v) << code_word(v.error());
    return std::move(*v);
  }

  // Shared by all tests of the suite; null when the build does not target the loopback service.
  static std::unique_ptr<test::SealedService> service_;
  const test::VaultDir root_;
};

std::unique_ptr<test::SealedService> VaultRemoteTest::service_;

TEST_F(VaultRemoteTest, MixesARealSealedContributionIntoEitherStore) {
  for (bool secret_service : {false, true}) {
    if (secret_service && std::getenv("VELMORIN_SKIP_SECRET_SERVICE") != nullptr) continue;
    Vault v = vault(config::Mode::remote_required, secret_service);
    // The process id and the store suffix keep the two rounds, and runs that share one keyring,
    // from naming the same entry.
    std::string label = "agent-mix" + std::to_string(::getpid()) + (secret_service ? "ss" : "pf");
    auto saved = v.generate({label, 20, label});
    ASSERT_TRUE(saved) << code_word(saved.error());
    EXPECT_EQ(saved->entropy_mode, EntropyMode::mixed);
    EXPECT_EQ(saved->backend, secret_service ? config::Backend::linux_secret_service
                                             : config::Backend::private_file);
    auto back = v.reveal(label, std::nullopt);
    ASSERT_TRUE(back) << code_word(back.error());
    EXPECT_EQ(back->bytes.size(), 20u);
    // A replay is answered from the journal: no second request.
    EXPECT_EQ(*v.generate({label, 20, label}), *saved);
    // The keyring outlives the temporary directories, so the version 1 entry is removed here.
    if (secret_service) {
      EXPECT_TRUE(
          test::one_call::remove(config::LinuxSecretService{}, storage::entry_name(label, 1)));
    }
  }
  // One request per round that ran; the replays added none.
  EXPECT_EQ(service_->requests().size(), std::getenv("VELMORIN_SKIP_SECRET_SERVICE") ? 1u : 2u);
}

// Three busy answers exhaust the service in both modes, and only remote_preferred falls back. One
// busy answer followed by an ordinary one still ends mixed. The tamper and content-type answers
// fail in either mode with their own codes.
TEST_F(VaultRemoteTest, OutcomesByModeAgainstTheService) {
  const Json busy = {{"status", 503}};
  struct Case {
    config::Mode mode;
    std::vector<Json> answers;
    Result<EntropyMode> expected;  // entropy mode, or the code
    std::optional<Code> fallback;
  } cases[] = {
      {config::Mode::remote_preferred,
       {busy, busy, busy},
       EntropyMode::local_only,
       Code::remote_unavailable},
      {config::Mode::remote_required,
       {busy, busy, busy},
       std::unexpected(Code::remote_unavailable),
       std::nullopt},
      {config::Mode::remote_preferred, {busy, {}}, EntropyMode::mixed, std::nullopt},
      {config::Mode::remote_preferred,
       {{{"status", 401}}},
       std::unexpected(Code::remote_authentication_failed),
       std::nullopt},
      {config::Mode::remote_preferred,
       {{{"tamper", "device_key"}}},
       std::unexpected(Code::untrusted_device),
       std::nullopt},
      {config::Mode::remote_required,
       {{{"tamper", "firmware"}}},
       std::unexpected(Code::unapproved_firmware_metadata),
       std::nullopt},
      {config::Mode::remote_preferred,
       {{{"tamper", "ct_bit"}}},
       std::unexpected(Code::remote_authentication_failed),
       std::nullopt},
      {config::Mode::remote_required,
       {{{"tamper", "base_mode"}}},
       std::unexpected(Code::remote_authentication_failed),
       std::nullopt},
      {config::Mode::remote_preferred,
       {{{"content_type", "text/json"}}},
       std::unexpected(Code::invalid_remote_response),
       std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case starts from an empty script and request log. Each also gets its own operation_id,
    // so nothing is replayed from an earlier case's record.
    service_->reset();
    service_->script(c.answers);
    Vault v = vault(c.mode);
    std::string op = "case" + std::to_string(i++);
    auto r = v.generate({"agent-o", 16, op});
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << op;
    if (r) {
      EXPECT_EQ(r->entropy_mode, *c.expected) << op;
      EXPECT_EQ(r->fallback_reason, c.fallback) << op;
    } else {
      EXPECT_EQ(r.error(), c.expected.error()) << op;
    }
  }
}

TEST_F(VaultRemoteTest, RefusedConnectionDoesNotFallBack) {
  // The close command makes the service refuse connections; a transport failure ends the operation
  // even under remote_preferred.
  service_->command({{"cmd", "close"}});
  auto r = vault(config::Mode::remote_preferred).generate({"agent-x", 8, "refused"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Code::remote_transport_failed);
}

TEST_F(VaultRemoteTest, MissingApiKeyIsAConfigurationError) {
  ::unsetenv(key_variable);
  auto r = vault(config::Mode::remote_preferred).generate({"agent-x", 8, "nokey"});
  ::setenv(key_variable, ("velm_" + std::string(43, 'K')).c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Code::remote_configuration_error);
  // The missing key is caught before any request is sent.
  EXPECT_TRUE(service_->requests().empty());
}

}  // namespace
}  // namespace velmorin::app
