// Vault core against real journal and private-file store directories, with
// the remote service scripted through the Client interface.

#include "velmorin/random_bytes/app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "velmorin/random_bytes/os_random.hpp"
#include "velmorin/random_bytes/storage.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/json.hpp"
#include "one_call_store.hpp"
#include "sealed_service.hpp"
#include "velmorin/test_support/process.hpp"
#include "velmorin/test_support/vault_dir.hpp"

namespace velmorin::app {
namespace {

namespace fs = std::filesystem;
using remote::RemoteError;
using sealed_core::json::WireEnvelope;
using sealed_core::json::WireRequest;

// A remote service that answers from a script, one entry per fetch.
class ScriptedClient : public remote::Client {
 public:
  using Answer = std::function<std::expected<WireEnvelope, RemoteError>(
      const WireRequest&, std::stop_token, remote::Clock::time_point)>;

  // Answers are used in the order they were added, one per fetch.
  void then(Answer a) { answers_.push_back(std::move(a)); }
  void then_fail(RemoteError e) {
    then([e](auto&, auto, auto) { return std::unexpected(e); });
  }
  // Counts every fetch, including those made after the script ran out.
  int calls() const { return calls_; }

  // Takes the next scripted answer and calls it with the request, token and deadline the vault
  // passed. With the script empty it reports a transport error, so an unplanned extra fetch shows
  // up as a failure and not as a crash.
  std::expected<WireEnvelope, RemoteError> fetch(const WireRequest& request, std::stop_token cancel,
                                                 remote::Clock::time_point deadline) override {
    ++calls_;
    if (answers_.empty()) return std::unexpected(RemoteError::transport);
    Answer a = std::move(answers_.front());
    answers_.pop_front();
    return a(request, cancel, deadline);
  }

 private:
  std::deque<Answer> answers_;
  // Atomic because fetch can run on a thread other than the one reading calls(), as in the
  // cancellation test.
  std::atomic<int> calls_{0};
};

// The pinned sealing device and its approved firmware.
const test::Device& device() {
  // A function-local static, built once on first use, so every answer and every pin refer to the
  // same device.
  static const test::Device d(7);
  return d;
}
// The approved firmware digest; its encoded form below is what both the pins and the envelopes
// carry.
const sealed_core::Bytes32 firmware_digest = crypto::sha256(std::string_view("fw-1"));
const std::string firmware = sealed_core::json::encode(firmware_digest);

// An answer sealed by the pinned device for whatever request arrives.
ScriptedClient::Answer sealed_answer() {
  // Seals n bytes of 0x5a to the client public key carried in the request, echoing the request and
  // naming the pinned device and firmware, so the vault can check and open it. Tests then confirm
  // the stored secret is not those bytes alone.
  return [](const WireRequest& request, auto, auto) -> std::expected<WireEnvelope, RemoteError> {
    test::Seal seal;
    seal.echo = request;
    seal.recipient = *sealed_core::json::decode(request.pk_c);
    seal.device = &device();
    seal.device_pk_id = device().id_text;
    seal.fw_digest = firmware_digest;
    seal.plaintext.assign(request.n, 0x5a);
    return seal.make();
  };
}

// Each test gets fresh state and keys directories from root_, so journals and stores never carry
// over between tests.
class VaultTest : public ::testing::Test {
 protected:
  fs::path state() const { return root_.state(); }
  fs::path keys() const { return root_.keys(); }

  // Private-file store under keys() with the scripted device and firmware pinned; only the mode
  // varies.
  config::Config make_config(config::Mode mode) const {
    config::Config c;
    c.state_dir = state();
    c.store = config::PrivateFile{keys()};
    c.label_prefix = "agent-";
    c.mode = mode;
    c.remote = config::Remote{std::string(config::builtin_endpoint()),
                              "VELMORIN_API_KEY",
                              {config::Pin{device().key_text, {firmware}}}};
    return c;
  }

  // Without a client, a new empty ScriptedClient is used, so any fetch that happens fails as
  // transport.
  Vault vault(config::Mode mode, std::shared_ptr<ScriptedClient> client = nullptr,
              std::chrono::milliseconds deadline = Vault::default_remote_deadline) {
    if (!client) client = std::make_shared<ScriptedClient>();
    auto v = Vault::create(make_config(mode), client, deadline);
    EXPECT_TRUE(v.has_value());
    return std::move(*v);
  }

  // Counts the entries directly in dir whose file name starts with prefix; an empty prefix counts
  // all of them.
  std::size_t count(const fs::path& dir, std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(prefix)) ++n;
    return n;
  }

  // On a failed read it returns an empty Record after the EXPECT has failed, so later comparisons
  // fail instead of touching an empty expected.
  journal::Record record_of(std::string_view operation_id) const {
    auto r = journal::Journal::read(journal::Journal::path(state(), operation_id));
    EXPECT_TRUE(r.has_value());
    return r ? *r : journal::Record{};
  }

  const test::VaultDir root_;
};

// The rows show the order of the checks: label first (an empty label beats size 0), then the
// prefix, then the size (0 or 65 beats an empty operation_id), then the operation_id (empty, 129
// characters, or containing a dot).
TEST_F(VaultTest, InputChecksComeFirstAndInOrder) {
  Vault v = vault(config::Mode::local_only);
  struct Case {
    std::string label;
    int n;
    std::string op;
    Code code;
  } cases[] = {
      {"agent-" + std::string(58, 'a') + "x", 1, "op", Code::invalid_label},  // 65 bytes
      {"", 0, "op", Code::invalid_label},
      {"agent-a.b", 0, "", Code::invalid_label},
      {"db-agent-", 0, "", Code::label_prefix_mismatch},
      {"agent-x", 0, "", Code::invalid_size},
      {"agent-x", 65, "op", Code::invalid_size},
      {"agent-x", 1, "", Code::invalid_operation_id},
      {"agent-x", 1, std::string(129, 'o'), Code::invalid_operation_id},
      {"agent-x", 1, "op.1", Code::invalid_operation_id},
  };
  for (const auto& c : cases) {
    // Every n in the table is at most 65, so the cast keeps its value.
    auto r = v.generate({c.label, static_cast<std::uint8_t>(c.n), c.op});
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error(), c.code) << c.label << " " << c.n << " " << c.op;
  }
  // None of the checks touched the disk.
  EXPECT_EQ(count(state(), ""), 0u);
}

// The longest label (6 + 58 = 64 bytes), the largest size and a 128-character operation_id are all
// still accepted.
TEST_F(VaultTest, LocalOnlyIsIdempotentAndNumbersVersions) {
  Vault v = vault(config::Mode::local_only);
  std::string longest = "agent-" + std::string(58, 'z');
  auto first = v.generate({longest, 64, std::string(128, 'k')});
  ASSERT_TRUE(first) << code_word(first.error());
  EXPECT_EQ(first->version, 1u);
  EXPECT_EQ(first->bytes, 64u);
  EXPECT_EQ(first->entropy_mode, EntropyMode::local_only);
  EXPECT_FALSE(first->fallback_reason);
  EXPECT_EQ(first->format, "raw");
  EXPECT_EQ(first->backend, config::Backend::private_file);
  // Private-file entries are named label#version.key in the keys directory.
  EXPECT_EQ(first->reference, (keys() / (longest + "#1.key")).string());

  // The same input replays the stored receipt: one journal file, whose name starts with op-, and
  // one store file.
  auto again = v.generate({longest, 64, std::string(128, 'k')});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(count(state(), "op-"), 1u);
  EXPECT_EQ(count(keys(), ""), 1u);

  // A new operation_id on the same label takes the next version, and one byte is the smallest
  // size.
  auto second = v.generate({longest, 1, "another"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->version, 2u);

  // Reusing an operation_id with another size is refused, and no third store file appears.
  auto conflict = v.generate({longest, 2, "another"});
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), Code::operation_conflict);
  EXPECT_EQ(count(keys(), ""), 2u);

  // Reads version 2 straight from the store, bypassing the vault.
  auto read = test::one_call::read(make_config(config::Mode::local_only).store, longest + "#2");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1u);
}

// Every remote failure kind in both remote modes.
TEST_F(VaultTest, RemoteFailuresByMode) {
  // Under remote_required every failure kind ends the operation with its own code. Under
  // remote_preferred only timeout and unavailable fall back to local bytes. Authentication,
  // invalid response, transport and configuration end the operation in both modes.
  struct Case {
    RemoteError error;
    config::Mode mode;
    std::optional<Code> code;  // nullopt: falls back to local bytes
    std::optional<Code> fallback;
  } cases[] = {
      {RemoteError::timeout, config::Mode::remote_required, Code::remote_timeout, std::nullopt},
      {RemoteError::unavailable, config::Mode::remote_required, Code::remote_unavailable,
       std::nullopt},
      {RemoteError::authentication, config::Mode::remote_required,
       Code::remote_authentication_failed, std::nullopt},
      {RemoteError::invalid_response, config::Mode::remote_required, Code::invalid_remote_response,
       std::nullopt},
      {RemoteError::transport, config::Mode::remote_required, Code::remote_transport_failed,
       std::nullopt},
      {RemoteError::configuration, config::Mode::remote_required, Code::remote_configuration_error,
       std::nullopt},
      {RemoteError::timeout, config::Mode::remote_preferred, std::nullopt, Code::remote_timeout},
      {RemoteError::unavailable, config::Mode::remote_preferred, std::nullopt,
       Code::remote_unavailable},
      {RemoteError::authentication, config::Mode::remote_preferred,
       Code::remote_authentication_failed, std::nullopt},
      {RemoteError::invalid_response, config::Mode::remote_preferred, Code::invalid_remote_response,
       std::nullopt},
      {RemoteError::transport, config::Mode::remote_preferred, Code::remote_transport_failed,
       std::nullopt},
      {RemoteError::configuration, config::Mode::remote_preferred, Code::remote_configuration_error,
       std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto client = std::make_shared<ScriptedClient>();
    client->then_fail(c.error);
    Vault v = vault(c.mode, client);
    std::string op = "op" + std::to_string(i++);
    auto r = v.generate({"agent-r", 16, op});
    // Both outcomes are journaled: the code on failure, the receipt on fallback.
    auto rec = record_of(op);
    if (c.code) {
      ASSERT_FALSE(r) << op;
      EXPECT_EQ(r.error(), *c.code) << op;
      EXPECT_EQ(rec.error, *c.code) << op;
      EXPECT_FALSE(rec.receipt);
    } else {
      ASSERT_TRUE(r) << op << " " << code_word(r.error());
      EXPECT_EQ(r->entropy_mode, EntropyMode::local_only);
      EXPECT_EQ(r->fallback_reason, c.fallback);
      EXPECT_EQ(rec.receipt, *r);
      EXPECT_FALSE(rec.error);
    }
    // The vault fetches once per generate and does not retry the scripted failure.
    EXPECT_EQ(client->calls(), 1);
  }
}

// Both remote modes mix the sealed bytes into the secret instead of storing them as is.
TEST_F(VaultTest, SealedContributionIsMixedInBothRemoteModes) {
  int i = 0;
  for (auto mode : {config::Mode::remote_required, config::Mode::remote_preferred}) {
    auto client = std::make_shared<ScriptedClient>();
    client->then(sealed_answer());
    Vault v = vault(mode, client);
    std::string op = "mixed" + std::to_string(i++);
    auto r = v.generate({"agent-m", 32, op});
    ASSERT_TRUE(r) << code_word(r.error());
    EXPECT_EQ(r->entropy_mode, EntropyMode::mixed);
    EXPECT_FALSE(r->fallback_reason);
    // storage::entry_name gives the label#version name that the store uses.
    auto bytes =
        test::one_call::read(make_config(mode).store, storage::entry_name("agent-m", r->version));
    ASSERT_TRUE(bytes);
    // The remote bytes never become the secret by themselves.
    EXPECT_FALSE(bytes->equals(std::vector<std::uint8_t>(32, 0x5a)));
    // A replay makes no second request, also under the strictest policy.
    EXPECT_EQ(*vault(config::Mode::remote_required, client).generate({"agent-m", 32, op}), *r);
    // The replay under remote_required was answered from the record alone.
    EXPECT_EQ(client->calls(), 1);
  }
}

// The late answer carries an empty envelope. It is never opened, because the deadline has already
// passed.
TEST_F(VaultTest, DeadlineEndsTheFetchAndCountsAsTimeout) {
  auto client = std::make_shared<ScriptedClient>();
  // A client that ignores the deadline and answers late: the vault still
  // treats the exchange as timed out.
  client->then([](auto&, auto, remote::Clock::time_point deadline) {
    std::this_thread::sleep_until(deadline + std::chrono::milliseconds(20));
    return std::expected<WireEnvelope, RemoteError>(WireEnvelope{});
  });
  // A 50 ms deadline keeps the wait short; remote_preferred turns the timeout into a local
  // fallback.
  Vault v = vault(config::Mode::remote_preferred, client, std::chrono::milliseconds(50));
  auto r = v.generate({"agent-d", 8, "late"});
  ASSERT_TRUE(r) << code_word(r.error());
  EXPECT_EQ(r->fallback_reason, Code::remote_timeout);
}

// Three envelopes fail at successive checks. The first has an unpinned device id. The second has
// the right device but a firmware digest that is not approved, since it reuses the device id text.
// The third passes both checks but holds no ciphertext. None of them falls back, even under
// remote_preferred.
TEST_F(VaultTest, PinFailuresEndTheOperationInBothModes) {
  WireEnvelope unknown_device;
  unknown_device.device_pk_id = sealed_core::json::encode(crypto::sha256(std::string_view("x")));
  unknown_device.fw_digest = firmware;
  WireEnvelope unapproved = unknown_device;
  unapproved.device_pk_id = device().id_text;
  unapproved.fw_digest = device().id_text;
  WireEnvelope tampered = unapproved;
  tampered.fw_digest = firmware;  // right device and firmware, but nothing opens
  struct Case {
    WireEnvelope envelope;
    Code code;
  } cases[] = {{unknown_device, Code::untrusted_device},
               {unapproved, Code::unapproved_firmware_metadata},
               {tampered, Code::remote_authentication_failed}};
  int i = 0;
  for (auto mode : {config::Mode::remote_required, config::Mode::remote_preferred}) {
    for (const auto& c : cases) {
      auto client = std::make_shared<ScriptedClient>();
      // Captures the envelope by copy, so the answer outlives the loop variable.
      client->then([e = c.envelope](auto&, auto, auto) {
        return std::expected<WireEnvelope, RemoteError>(e);
      });
      Vault v = vault(mode, client);
      // i keeps counting across both modes, so the six operations are pin0 to pin5 and none
      // replays another.
      std::string op = "pin" + std::to_string(i++);
      auto r = v.generate({"agent-p", 16, op});
      ASSERT_FALSE(r) << op;
      EXPECT_EQ(r.error(), c.code) << op;
      EXPECT_EQ(record_of(op).error, c.code);
    }
  }
  // No failed pin check saved anything in the store.
  EXPECT_EQ(count(keys(), ""), 0u);
}

// The owner's check makes its exchange through the vault's own client, with
// the vault's deadline, and keeps nothing of it.
TEST_F(VaultTest, TryRemoteMakesOneExchangeThroughTheVaultsClient) {
  // Three exchanges are scripted: a good sealed answer, an unavailable service, and an unpinned
  // device.
  auto client = std::make_shared<ScriptedClient>();
  remote::Clock::time_point deadline_seen{};
  client->then(
      [&](const WireRequest& request, std::stop_token stop, remote::Clock::time_point deadline) {
        // Records the deadline the vault handed to the client for the bounds checked below.
        deadline_seen = deadline;
        return sealed_answer()(request, stop, deadline);
      });
  client->then_fail(RemoteError::unavailable);
  WireEnvelope unknown_device;
  unknown_device.device_pk_id = sealed_core::json::encode(crypto::sha256(std::string_view("x")));
  unknown_device.fw_digest = firmware;
  client->then([unknown_device](auto&, auto, auto) {
    return std::expected<WireEnvelope, RemoteError>(unknown_device);
  });
  const auto deadline = std::chrono::milliseconds(60000);
  Vault v = vault(config::Mode::remote_required, client, deadline);

  const auto before = remote::Clock::now();
  const auto answered = v.try_remote();
  EXPECT_TRUE(answered) << code_word(answered.error());
  // The deadline must be the vault's 60 s added to a moment between before and the check, i.e. set
  // when try_remote starts.
  EXPECT_GE(deadline_seen, before + deadline);
  EXPECT_LE(deadline_seen, remote::Clock::now() + deadline);
  EXPECT_EQ(v.try_remote().error(), Code::remote_unavailable);
  EXPECT_EQ(v.try_remote().error(), Code::untrusted_device);
  // Each try_remote made exactly one fetch, and none wrote a journal record or a store entry.
  EXPECT_EQ(client->calls(), 3);
  EXPECT_EQ(count(state(), ""), 0u);
  EXPECT_EQ(count(keys(), ""), 0u);

  // In local_only mode try_remote refuses with remote_not_configured, even though make_config
  // fills in a remote.
  EXPECT_EQ(vault(config::Mode::local_only).try_remote().error(), Code::remote_not_configured);
}

TEST_F(VaultTest, RecordedFailuresAreFinalExceptRetryableRemoteOnes) {
  auto client = std::make_shared<ScriptedClient>();
  client->then_fail(RemoteError::unavailable);
  client->then_fail(RemoteError::authentication);
  Vault required = vault(config::Mode::remote_required, client);
  // unavailable is recorded as a retryable failure under version 1; the next operation takes
  // version 2.
  ASSERT_EQ(required.generate({"agent-t", 4, "retry"}).error(), Code::remote_unavailable);
  // An authentication failure is recorded as final.
  ASSERT_EQ(required.generate({"agent-t", 4, "final"}).error(), Code::remote_authentication_failed);
  EXPECT_EQ(record_of("retry").version, 1u);
  EXPECT_EQ(record_of("final").version, 2u);

  // The same operation_id runs again on its record and version...
  auto preferred_client = std::make_shared<ScriptedClient>();
  preferred_client->then_fail(RemoteError::timeout);
  Vault preferred = vault(config::Mode::remote_preferred, preferred_client);
  // Another vault on the same state directory retries the record: it keeps version 1, falls back
  // on the timeout, and the recorded error is cleared.
  auto retried = preferred.generate({"agent-t", 4, "retry"});
  ASSERT_TRUE(retried) << code_word(retried.error());
  EXPECT_EQ(retried->version, 1u);
  EXPECT_EQ(retried->fallback_reason, Code::remote_timeout);
  EXPECT_FALSE(record_of("retry").error);
  // ...while a failure whose hint says not to retry stays final.
  EXPECT_EQ(preferred.generate({"agent-t", 4, "final"}).error(),
            Code::operation_interrupted_or_failed);
  // The final record was answered without a fetch; only the retry used the client.
  EXPECT_EQ(preferred_client->calls(), 1);

  // A fallback secret no longer satisfies a policy that demands the service.
  EXPECT_EQ(required.generate({"agent-t", 4, "retry"}).error(), Code::operation_policy_conflict);
  // A local_only vault accepts the fallback receipt and replays it unchanged.
  auto replay = vault(config::Mode::local_only).generate({"agent-t", 4, "retry"});
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *retried);
}

TEST_F(VaultTest, StoreFailureIsRecorded) {
  // With group bits on the keys directory, the private-file save fails.
  chmod(keys().c_str(), 0750);
  Vault v = vault(config::Mode::local_only);
  auto r = v.generate({"agent-s", 4, "store"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Code::storage_failed);
  EXPECT_EQ(record_of("store").error, Code::storage_failed);
  // A recorded store failure is final: the replay does not try the save again.
  EXPECT_EQ(v.generate({"agent-s", 4, "store"}).error(), Code::operation_interrupted_or_failed);
}

TEST_F(VaultTest, FailedFinalWriteIsCompletionAmbiguous) {
  auto client = std::make_shared<ScriptedClient>();
  // While the exchange runs, the record's path becomes a non-empty directory,
  // so the final rename cannot replace it (permission bits stop nothing for
  // root, a directory does).
  fs::path record_path = journal::Journal::path(state(), "amb");
  // Captures the path by copy. Returning a timeout lets remote_preferred fall back and save
  // locally before the final journal write.
  client->then([record_path](auto&, auto, auto) {
    fs::remove(record_path);
    fs::create_directories(record_path / "x");
    return std::expected<WireEnvelope, RemoteError>(std::unexpected(RemoteError::timeout));
  });
  Vault v = vault(config::Mode::remote_preferred, client);
  auto r = v.generate({"agent-a", 4, "amb"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Code::completion_ambiguous);
  // The secret is in the store although its record could not say so.
  EXPECT_TRUE(fs::exists(keys() / "agent-a#1.key"));
}

TEST_F(VaultTest, RetryGoesBackToBegunBeforeItRuns) {
  auto client = std::make_shared<ScriptedClient>();
  client->then_fail(RemoteError::unavailable);
  // The retry: what a crash during the exchange would leave is the record as
  // it is on disk now. The record's path then becomes a non-empty directory,
  // so the final write after the save fails, and the record file as it was
  // is put back, which is what a failed rename leaves.
  const fs::path record_path = journal::Journal::path(state(), "win");
  // Kept outside the state directory, so the copy is not read as a journal record.
  const fs::path kept = root_ / "kept-record";
  std::optional<journal::Record> during;
  client->then(
      [&](const WireRequest& request, std::stop_token cancel, remote::Clock::time_point deadline) {
        // The record as it stands during the retry's exchange, checked below to have been reset to
        // begun.
        auto read = journal::Journal::read(record_path);
        if (read) during = *read;
        fs::copy_file(record_path, kept);
        fs::remove(record_path);
        fs::create_directories(record_path / "x");
        return sealed_answer()(request, cancel, deadline);
      });
  Vault v = vault(config::Mode::remote_required, client);
  // The first attempt records a retryable unavailable error, so the second run may retry.
  ASSERT_EQ(v.generate({"agent-w", 4, "win"}).error(), Code::remote_unavailable);
  ASSERT_EQ(record_of("win").error, Code::remote_unavailable);

  auto retried = v.generate({"agent-w", 4, "win"});
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), Code::completion_ambiguous);
  EXPECT_TRUE(fs::exists(keys() / "agent-w#1.key"));
  ASSERT_TRUE(during);
  // During the retry the record held version 1 with neither error nor receipt, so a crash there
  // would leave it begun.
  EXPECT_EQ(during->version, 1u);
  EXPECT_FALSE(during->error);
  EXPECT_FALSE(during->receipt);

  // Puts the begun record back in place of the directory, as a failed rename would leave it.
  fs::remove_all(record_path);
  fs::rename(kept, record_path);
  // Interrupted, like a first attempt that ended there: no second exchange,
  // no save over the secret now in the store.
  EXPECT_EQ(v.generate({"agent-w", 4, "win"}).error(), Code::operation_interrupted_or_failed);
  // Only the two scripted fetches ran; the interrupted record made none.
  EXPECT_EQ(client->calls(), 2);
  auto listing = v.list();
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->secrets.size(), 1u);
  // A begun record is listed as incomplete even though its secret is in the store.
  EXPECT_EQ(listing->secrets[0].status, ListedStatus::incomplete);
}

TEST_F(VaultTest, CancelledRetryKeepsItsRetryableError) {
  auto client = std::make_shared<ScriptedClient>();
  // A timeout is retryable, so the cancelled run below may go ahead.
  client->then_fail(RemoteError::timeout);
  const fs::path record_path = journal::Journal::path(state(), "again");
  std::optional<journal::Record> during;
  // Reads the record while the exchange runs, then reports transport.
  client->then([&](auto&, std::stop_token, auto) {
    auto read = journal::Journal::read(record_path);
    if (read) during = *read;
    return std::expected<WireEnvelope, RemoteError>(std::unexpected(RemoteError::transport));
  });
  client->then(sealed_answer());
  Vault v = vault(config::Mode::remote_required, client);
  ASSERT_EQ(v.generate({"agent-r", 4, "again"}).error(), Code::remote_timeout);

  // Cancelled while the exchange runs: nothing was saved.
  std::stop_source stop;
  stop.request_stop();
  // The token is stopped before generate starts, yet the fetch still runs; the result is a
  // failure.
  EXPECT_FALSE(v.generate({"agent-r", 4, "again"}, stop.get_token()));
  ASSERT_TRUE(during);
  // During the exchange the record was back to begun, with its error cleared.
  EXPECT_FALSE(during->error);
  // After the cancelled run the record holds the earlier timeout again, so it stays retryable.
  EXPECT_EQ(record_of("again").error, Code::remote_timeout);
  EXPECT_EQ(count(keys(), ""), 0u);

  // The third scripted answer seals a contribution, and the retry saves version 1.
  auto saved = v.generate({"agent-r", 4, "again"});
  ASSERT_TRUE(saved) << code_word(saved.error());
  EXPECT_EQ(saved->version, 1u);
  EXPECT_EQ(client->calls(), 3);
}

TEST_F(VaultTest, BusyJournalLeavesNoRecord) {
  Vault v = vault(config::Mode::local_only);
  {
    // Opening the journal takes the vault's lock until held leaves scope.
    auto held = journal::Journal::open(state());
    ASSERT_TRUE(held);
    // generate, list and reveal all give vault_busy while another handle holds the lock.
    EXPECT_EQ(v.generate({"agent-b", 4, "busy"}).error(), Code::vault_busy);
    EXPECT_EQ(v.list().error(), Code::vault_busy);
    EXPECT_EQ(v.reveal("agent-b", std::nullopt).error(), Code::vault_busy);
  }
  // The busy generate never began a record, so the same operation_id runs normally once the lock
  // is free.
  EXPECT_FALSE(fs::exists(journal::Journal::path(state(), "busy")));
  EXPECT_TRUE(v.generate({"agent-b", 4, "busy"}));
}

TEST_F(VaultTest, CancelledFetchLeavesTheRecordBegunAndReleasesTheLock) {
  auto client = std::make_shared<ScriptedClient>();
  std::atomic<bool> waiting{false};
  // Blocks until the vault cancels, setting waiting first so the main thread knows the fetch has
  // started.
  client->then([&waiting](auto&, std::stop_token cancel, auto) {
    waiting = true;
    while (!cancel.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::expected<WireEnvelope, RemoteError>(std::unexpected(RemoteError::transport));
  });
  Vault v = vault(config::Mode::remote_required, client);
  std::stop_source stop;
  std::optional<Result<Saved>> result;
  // generate runs on its own thread so the main thread can cancel it mid-fetch.
  std::thread t([&] { result = v.generate({"agent-c", 4, "cancel"}, stop.get_token()); });
  while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.request_stop();
  t.join();
  // result must be set and must hold an error.
  ASSERT_TRUE(result && !*result);
  auto rec = record_of("cancel");
  EXPECT_FALSE(rec.receipt);
  // The record is left begun, with neither receipt nor error.
  EXPECT_FALSE(rec.error);
  // list succeeding shows the cancelled generate released the lock.
  auto listing = v.list();
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->secrets.size(), 1u);
  EXPECT_EQ(listing->secrets[0].status, ListedStatus::incomplete);
}

// Stored words decide by their value. A mode or a code this vault does not
// know (a newer vault may have written it) is neither "mixed" nor a failure
// worth retrying, and a stored result comes back with its words as read.
TEST_F(VaultTest, UnknownStoredWordsAreNeitherMixedNorRetryable) {
  journal::Record done;
  done.input = {"agent-u", 4, "done"};
  done.version = 1;
  // The receipt's backend, entropy mode and fallback reason are read from words this vault does
  // not know.
  done.receipt = journal::Saved{"r",
                                "agent-u",
                                1,
                                4,
                                Word<config::Backend>::read("other_store"),
                                Word<EntropyMode>::read("mixed_v2"),
                                Word<Code>::read("remote_busy"),
                                {},
                                "raw"};
  journal::Record failed;
  failed.input = {"agent-u", 4, "failed"};
  failed.version = 2;
  // An unknown error word in a failed record.
  failed.error = Word<Code>::read("remote_timeout_v2");
  {
    auto j = journal::Journal::open(state());
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->write(done));
    ASSERT_TRUE(j->write(failed));
  }

  auto client = std::make_shared<ScriptedClient>();
  // An unknown entropy mode does not count as mixed, so remote_required refuses the replay.
  EXPECT_EQ(vault(config::Mode::remote_required, client).generate(done.input).error(),
            Code::operation_policy_conflict);
  auto replay = vault(config::Mode::remote_preferred, client).generate(done.input);
  ASSERT_TRUE(replay) << code_word(replay.error());
  // The replay is equal to the stored receipt, and each word keeps its text.
  EXPECT_EQ(*replay, *done.receipt);
  EXPECT_EQ(replay->backend.text(), "other_store");
  EXPECT_EQ(replay->entropy_mode.text(), "mixed_v2");
  EXPECT_EQ(replay->fallback_reason->text(), "remote_busy");
  // An unknown code is not retryable, so the failed record stays final.
  EXPECT_EQ(vault(config::Mode::remote_preferred, client).generate(failed.input).error(),
            Code::operation_interrupted_or_failed);
  // No fetch was made for any of these records.
  EXPECT_EQ(client->calls(), 0);
  // The failed record was left as written.
  EXPECT_EQ(record_of("failed"), failed);
}

// Records written straight into the journal, for the read operations.
// The owner's own value through the generate path: checked as generate
// checks its input but for the size (1 to 255 bytes), saved as the label's
// next version with the entropy mode imported, and read back whole.
TEST_F(VaultTest, AddSavesTheOwnersValueAsTheNextVersion) {
  Vault v = vault(config::Mode::local_only);
  ASSERT_TRUE(v.generate({"agent-t", 20, "made"}));
  struct Case {
    std::string label;
    std::size_t size;
    std::string op;
    Result<std::uint64_t> expected;  // the version, or the code
  } cases[] = {
      {"agent-a.b", 0, "", std::unexpected(Code::invalid_label)},
      {"db-agent-", 300, "", std::unexpected(Code::label_prefix_mismatch)},
      {"agent-t", 0, "op", std::unexpected(Code::invalid_size)},
      {"agent-t", 256, "op", std::unexpected(Code::invalid_size)},
      {"agent-t", 1000, "op", std::unexpected(Code::invalid_size)},
      {"agent-t", 4, "op.1", std::unexpected(Code::invalid_operation_id)},
      {"agent-t", 255, "add-1", 2},
      {"agent-t", 1, "add-2", 3},
      {"agent-t", 65, "add-3", 4},
      // An operation_id that has a record already, whatever its state, is
      // another operation's: nothing is saved and nothing replayed.
      {"agent-t", 20, "made", std::unexpected(Code::operation_conflict)},
      {"agent-t", 7, "add-1", std::unexpected(Code::operation_conflict)},
  };
  // Byte i is (i * 7 + size) mod 256; for size 255, byte 0 is 255 and byte 1 is 6.
  for (const auto& c : cases) {
    SecretBuffer value(c.size);
    for (std::size_t i = 0; i < c.size; ++i)
      value.at(i) = static_cast<std::uint8_t>(i * 7 + c.size);
    // value is moved into add, so the loop builds a new buffer for each case.
    auto r = v.add(c.label, c.op, std::move(value));
    SCOPED_TRACE(c.label + " " + std::to_string(c.size) + " " + c.op);
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << (r ? "" : code_word(r.error()));
    if (!r) {
      EXPECT_EQ(r.error(), c.expected.error());
      continue;
    }
    // Generate already made version 1, so the three imports take versions 2, 3 and 4.
    EXPECT_EQ(r->version, *c.expected);
    EXPECT_EQ(r->bytes, c.size);
    EXPECT_EQ(r->entropy_mode, EntropyMode::imported);
    EXPECT_EQ(r->entropy_mode.text(), "imported");
    EXPECT_FALSE(r->fallback_reason);
    EXPECT_EQ(r->format, "raw");
    EXPECT_EQ(r->reference,
              (keys() / ("agent-t#" + std::to_string(*c.expected) + ".key")).string());
    const auto record = record_of(c.op);
    // The record stores the size in the uint8_t field; sizes that reach here are at most 255.
    EXPECT_EQ(record.input, (Input{c.label, static_cast<std::uint8_t>(c.size), c.op}));
    EXPECT_EQ(record.receipt, *r);
    EXPECT_FALSE(record.error);

    auto revealed = v.reveal(c.label, *c.expected);
    ASSERT_TRUE(revealed) << code_word(revealed.error());
    ASSERT_EQ(revealed->bytes.size(), c.size);
    for (std::size_t i = 0; i < c.size; ++i) {
      EXPECT_EQ(revealed->bytes.at(i), static_cast<std::uint8_t>(i * 7 + c.size));
    }
  }
  // Four records and four entries: the generated one and add-1 to add-3; refused cases left
  // neither.
  EXPECT_EQ(count(state(), "op-"), 4u);
  EXPECT_EQ(count(keys(), ""), 4u);
  // The listing counts an imported version like any other.
  auto listing = v.list();
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->secrets.size(), 4u);
  // secrets[1] is version 2, the 255-byte import, because the listing orders by version within a
  // label.
  EXPECT_EQ(listing->secrets[1].bytes, 255u);
  EXPECT_EQ(listing->secrets[1].entropy_mode, EntropyMode::imported);
  EXPECT_EQ(listing->secrets[1].status, ListedStatus::saved);
}

// Only a record of an imported value may name a store entry over 64 bytes: a
// generated record whose file grew past that is refused as before, and
// generate itself still stops at 64.
TEST_F(VaultTest, OnlyImportedRecordsReadMoreThanWhatTheVaultMakes) {
  Vault v = vault(config::Mode::local_only);
  ASSERT_TRUE(v.generate({"agent-g", 64, "gen"}));
  ASSERT_TRUE(v.add("agent-i", "imp", SecretBuffer(64)));
  // 65 bytes in a generated record's file is refused outright, since a generated size never
  // exceeds 64.
  std::ofstream(keys() / "agent-g#1.key", std::ios::trunc) << std::string(65, 'g');
  // An imported record allows more than 64 bytes, but this file no longer matches its recorded 64.
  std::ofstream(keys() / "agent-i#1.key", std::ios::trunc) << std::string(65, 'i');
  EXPECT_EQ(v.reveal("agent-g", 1).error(), Code::storage_failed);
  // The size no longer matches the record, so the value is not the one saved.
  EXPECT_EQ(v.reveal("agent-i", 1).error(), Code::secret_missing_from_store);
  // 256 bytes is over the largest value add accepts, so it is refused whatever the record says.
  std::ofstream(keys() / "agent-i#1.key", std::ios::trunc) << std::string(256, 'i');
  EXPECT_EQ(v.reveal("agent-i", 1).error(), Code::storage_failed);
  // generate still caps the size at 64 bytes.
  EXPECT_EQ(v.generate({"agent-g", 65, "gen-65"}).error(), Code::invalid_size);
}

// A failing store save is recorded as a generate's is; the record is final.
TEST_F(VaultTest, AddRecordsAStoreFailure) {
  // Group bits on the keys directory make the private-file save fail.
  chmod(keys().c_str(), 0750);
  Vault v = vault(config::Mode::local_only);
  auto r = v.add("agent-s", "add-s", SecretBuffer(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Code::storage_failed);
  const auto record = record_of("add-s");
  EXPECT_EQ(record.error, Code::storage_failed);
  // The record keeps the value's size in its input, even though nothing was saved.
  EXPECT_EQ(record.input.n, 100u);
  EXPECT_FALSE(record.receipt);
}

class ListingTest : public VaultTest {
 protected:
  // Writes a record straight to the journal. Its operation_id is label-version, and it carries a
  // 20-byte private-file receipt only when saved is true.
  void add(std::string label, std::uint64_t version, bool saved, bool deleted = false,
           std::optional<std::uint64_t> created = 1700000000) {
    journal::Record r;
    r.input = {label, 20, label + "-" + std::to_string(version)};
    r.version = version;
    if (saved) {
      // The reference follows the private-file naming label#version.key under keys().
      r.receipt = journal::Saved{(keys() / storage::entry_name(label, version)).string() + ".key",
                                 label,
                                 version,
                                 20,
                                 config::Backend::private_file,
                                 EntropyMode::local_only,
                                 {},
                                 {},
                                 "raw"};
    }
    r.created_at = created;
    r.deleted = deleted;
    auto j = journal::Journal::open(state());
    ASSERT_TRUE(j);
    ASSERT_TRUE(j->write(r));
  }
};

// The listing includes deleted and incomplete records.
TEST_F(ListingTest, ListsEveryRecordInLabelThenVersionOrder) {
  Vault v = vault(config::Mode::local_only);
  // An empty journal still reports the label prefix, with no secrets.
  auto empty = v.list();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->label_prefix, "agent-");
  EXPECT_TRUE(empty->secrets.empty());

  // Written out of order to show the sort: a#1, a#2, a_b#1, b#1, with "a" before "a_b" before "b".
  add("b", 1, true);
  add("a_b", 1, false, false, std::nullopt);
  add("a", 2, true, true);
  add("a", 1, false, true);
  auto l = v.list();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->secrets.size(), 4u);
  EXPECT_EQ(l->secrets[0], (Listed{"a", 1, 20, ListedStatus::deleted, {}, 1700000000, {}}));
  EXPECT_EQ(l->secrets[1].status, ListedStatus::deleted);
  EXPECT_EQ(l->secrets[1].entropy_mode,
            EntropyMode::local_only);  // a deleted saved secret keeps its receipt
  EXPECT_TRUE(l->secrets[1].reference);
  // a_b was written with no created time, and its listing has none.
  EXPECT_EQ(l->secrets[2], (Listed{"a_b", 1, 20, ListedStatus::incomplete, {}, {}, {}}));
  EXPECT_EQ(l->secrets[3].label, "b");
  EXPECT_EQ(l->secrets[3].status, ListedStatus::saved);
}

TEST_F(ListingTest, FindAndReveal) {
  Vault v = vault(config::Mode::local_only);
  add("agent-k", 1, true);
  add("agent-k", 3, true);
  add("agent-k", 4, false);
  add("agent-gone", 1, true, true);
  // Only version 3 has a store file: 20 bytes, matching its receipt.
  std::ofstream(keys() / "agent-k#3.key") << std::string(20, 'k');

  auto j = journal::Journal::open(state());
  ASSERT_TRUE(j);
  struct Case {
    std::string label;
    std::optional<std::uint64_t> version;
    Result<std::uint64_t> expected;
  } cases[] = {
      {"agent-k", std::nullopt, 3},
      {"agent-k", 4, 4},
      {"agent-k", 1, 1},
      {"agent-k", 2, std::unexpected(Code::secret_not_found)},
      {"agent-none", std::nullopt, std::unexpected(Code::secret_not_found)},
      {"agent-gone", std::nullopt, std::unexpected(Code::secret_not_found)},
      {"agent-gone", 1, std::unexpected(Code::secret_deleted)},
  };
  for (const auto& c : cases) {
    // find works on an already open journal, the same one that holds the lock.
    auto r = Vault::find(*j, c.label, c.version);
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.label;
    if (r)
      EXPECT_EQ(r->version, *c.expected);
    else
      EXPECT_EQ(r.error(), c.expected.error());
  }
  // Replacing the handle closes the journal, so reveal can take the lock.
  j = std::unexpected(Code::vault_busy);  // release the lock

  auto newest = v.reveal("agent-k", std::nullopt);
  ASSERT_TRUE(newest) << code_word(newest.error());
  EXPECT_EQ(newest->record.version, 3u);
  EXPECT_EQ(newest->bytes.view(), std::string(20, 'k'));
  // Version 4 has no receipt, so there is no stored value to reveal.
  EXPECT_EQ(v.reveal("agent-k", 4).error(), Code::operation_interrupted_or_failed);
  // Version 1's receipt names a file that does not exist.
  EXPECT_EQ(v.reveal("agent-k", 1).error(), Code::secret_missing_from_store);
  // A symlink to a 20-byte file of the right size is still refused by the store.
  fs::create_symlink(keys() / "agent-k#3.key", keys() / "agent-k#1.key");
  EXPECT_EQ(v.reveal("agent-k", 1).error(), Code::storage_failed);
}

// Two vaults share one private-file directory, so their store names meet:
// vault B's save of agent-k version 1 fails on vault A's file. B's record of
// that version holds no receipt, and removing it must leave A's secret alone.
TEST_F(VaultTest, RemoveTouchesTheStoreOnlyForThisVaultsOwnReceipts) {
  Vault a = vault(config::Mode::local_only);
  config::Config other = make_config(config::Mode::local_only);
  // Vault B has its own state directory with 0700, but shares A's keys directory.
  other.state_dir = root_ / "state-b";
  fs::create_directory(other.state_dir);
  chmod(other.state_dir.c_str(), 0700);
  auto created = Vault::create(other);
  ASSERT_TRUE(created.has_value());
  Vault& b = *created;

  auto saved = a.generate({"agent-k", 16, "a-1"});
  ASSERT_TRUE(saved.has_value());
  // B's version 1 maps to the same file name as A's, so B's save fails and its record holds only
  // the error.
  EXPECT_EQ(b.generate({"agent-k", 16, "b-1"}).error(), Code::storage_failed);
  auto before = a.reveal("agent-k", 1);
  ASSERT_TRUE(before.has_value());

  struct Step {
    const char* name;
    Vault* vault;
    std::uint64_t version;
    Result<Removal> expected;
  };
  // B's record has no receipt, so removing it only marks it deleted. A second remove finds it
  // deleted, and version 2 was never recorded.
  const Step steps[] = {
      {"B's version without a receipt", &b, 1, Removal::not_stored},
      {"B's again", &b, 1, std::unexpected(Code::secret_deleted)},
      {"B's version that never existed", &b, 2, std::unexpected(Code::secret_not_found)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.vault->remove("agent-k", step.version), step.expected);
  }
  // A's secret is still there and still A's.
  auto after = a.reveal("agent-k", 1);
  ASSERT_TRUE(after.has_value());
  // A's value is byte for byte what it was before B's removes.
  EXPECT_TRUE(after->bytes.equals(before->bytes.span()));
  auto b_record = journal::Journal::read(journal::Journal::path(other.state_dir, "b-1"));
  ASSERT_TRUE(b_record.has_value());
  EXPECT_TRUE(b_record->deleted);
  EXPECT_FALSE(b_record->receipt.has_value());
  EXPECT_EQ(b_record->error, Code::storage_failed);

  // A's own receipt: removed from the store; then already gone.
  EXPECT_EQ(a.remove("agent-k", 1), Removal::deleted);
  EXPECT_FALSE(fs::exists(keys() / "agent-k#1.key"));
  EXPECT_TRUE(record_of("a-1").deleted);
  ASSERT_TRUE(a.generate({"agent-k", 16, "a-2"}).has_value());
  // The entry is removed behind the vault's back; remove reports already_gone but still marks the
  // record.
  ASSERT_TRUE(fs::remove(keys() / "agent-k#2.key"));
  EXPECT_EQ(a.remove("agent-k", 2), Removal::already_gone);
  EXPECT_TRUE(record_of("a-2").deleted);
}

// A store failure leaves the record as it was.
TEST_F(VaultTest, RemoveKeepsTheRecordWhenTheStoreFails) {
  Vault v = vault(config::Mode::local_only);
  ASSERT_TRUE(v.generate({"agent-k", 16, "k-1"}).has_value());
  const auto before = record_of("k-1");
  chmod(keys().c_str(), 0750);
  EXPECT_EQ(v.remove("agent-k", 1).error(), Code::storage_failed);
  // Permissions are restored before the checks, so the file and the record can be read.
  chmod(keys().c_str(), 0700);
  EXPECT_EQ(record_of("k-1"), before);
  EXPECT_TRUE(fs::exists(keys() / "agent-k#1.key"));
}

// A store entry replaced by another client with a value of another length is
// not the vault's secret (the record says how many bytes that was).
TEST_F(ListingTest, RevealRefusesAValueOfAnotherLength) {
  Vault v = vault(config::Mode::local_only);
  // The record says 20 bytes, so only a 20-byte file is accepted.
  add("agent-k", 1, true);  // 20 bytes
  const std::pair<std::size_t, Result<std::size_t>> cases[] = {
      {20, 20},
      {19, std::unexpected(Code::secret_missing_from_store)},
      {21, std::unexpected(Code::secret_missing_from_store)},
      {1, std::unexpected(Code::secret_missing_from_store)},
      {64, std::unexpected(Code::secret_missing_from_store)},
  };
  for (const auto& [size, expected] : cases) {
    // Removed and written anew each round, so no earlier length remains.
    fs::remove(keys() / "agent-k#1.key");
    {
      std::ofstream file(keys() / "agent-k#1.key");
      file << std::string(size, 's');
    }
    // Owner read and write only, so the store accepts the file and only its length differs.
    fs::permissions(keys() / "agent-k#1.key", fs::perms::owner_read | fs::perms::owner_write);
    auto r = v.reveal("agent-k", std::nullopt);
    ASSERT_EQ(r.has_value(), expected.has_value()) << size;
    if (r)
      EXPECT_EQ(r->bytes.size(), *expected);
    else
      EXPECT_EQ(r.error(), expected.error()) << size;
  }
}

// The same in the Secret Service: an item of the vault's name and attributes
// replaced through another client.
TEST_F(VaultTest, RevealRefusesASubstitutedKeyringItem) {
  const char* skip = std::getenv("VELMORIN_SKIP_SECRET_SERVICE");
  if (skip != nullptr && std::string_view(skip) == "1")
    GTEST_SKIP() << "VELMORIN_SKIP_SECRET_SERVICE=1";
  config::Config c = make_config(config::Mode::local_only);
  c.store = config::LinuxSecretService{};
  // A label of its own, so runs sharing one keyring never meet.
  std::array<std::uint8_t, 6> random{};
  ASSERT_TRUE(os_random(random));
  std::string label = "agent-";
  for (auto b : random) {
    label += "0123456789abcdef"[b >> 4];
    label += "0123456789abcdef"[b & 15];
  }
  auto v = Vault::create(c);
  ASSERT_TRUE(v);
  auto saved = v->generate({label, 16, "kr"});
  ASSERT_TRUE(saved) << code_word(saved.error());
  const std::string entry = storage::entry_name(label, 1);
  auto revealed = v->reveal(label, std::nullopt);
  ASSERT_TRUE(revealed) << code_word(revealed.error());
  EXPECT_EQ(revealed->bytes.size(), 16u);

  // 15 and 16 bytes on either side of the 16 saved, stored under the vault's entry name and
  // attributes.
  for (const char* substitute : {"fifteen-bytes!!", "seventeen-bytes!!"}) {
    // Clears the vault's item through secret-tool, matching on its service and username
    // attributes.
    ASSERT_EQ(
        test::run_process({"secret-tool", "clear", "service", "velmorin-vault", "username", entry})
            .status,
        0);
    // Stores the substitute through secret-tool, which reads the secret from its standard input.
    ASSERT_EQ(test::run_process({"secret-tool", "store", "--label=other", "service",
                                 "velmorin-vault", "username", entry},
                                {}, substitute)
                  .status,
              0);
    auto r = v->reveal(label, std::nullopt);
    ASSERT_FALSE(r) << substitute;
    EXPECT_EQ(r.error(), Code::secret_missing_from_store) << substitute;
  }
  (void)test::one_call::remove(c.store, entry);
}

// Every vault names its store entries label#version, so after the owner
// switches a configuration's store, the entry of an old record's name in the
// new store may be another vault's secret. Reveal and remove go only to the
// store the record's receipt names; otherwise they refuse and touch nothing.
class StoreSwitchTest : public VaultTest {
 protected:
  // A random label per test, so runs sharing one keyring never meet.
  void SetUp() override {
    std::array<std::uint8_t, 6> random{};
    ASSERT_TRUE(os_random(random));
    label_ = "agent-s" + crypto::to_hex(random);
  }
  // Removes the version 1 keyring entry of the label whenever any vault in the test used the
  // keyring.
  void TearDown() override {
    if (keyring_used_) {
      (void)test::one_call::remove(config::LinuxSecretService{}, storage::entry_name(label_, 1));
    }
  }

  // Skipped only when the variable is exactly "1".
  bool keyring_skipped() const {
    const char* skip = std::getenv("VELMORIN_SKIP_SECRET_SERVICE");
    return skip != nullptr && std::string_view(skip) == "1";
  }

  // A vault of its own state directory under `name`, with `store`.
  Vault vault_in(const std::string& name, config::Store store) {
    // Each vault gets its own state directory with 0700, so its journal is separate from the
    // others.
    config::Config c = make_config(config::Mode::local_only);
    c.state_dir = root_ / name;
    fs::create_directory(c.state_dir);
    ::chmod(c.state_dir.c_str(), 0700);
    // Noted before the move, so TearDown knows to clean the keyring.
    if (std::holds_alternative<config::LinuxSecretService>(store)) keyring_used_ = true;
    c.store = std::move(store);
    auto v = Vault::create(std::move(c));
    EXPECT_TRUE(v.has_value());
    return std::move(*v);
  }

  // Creates a store directory with 0700 under root_ and returns it.
  fs::path private_dir(const std::string& name) {
    const fs::path dir = root_ / name;
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
  }

  std::string label_;
  bool keyring_used_ = false;
};

TEST_F(StoreSwitchTest, RevealAndRemoveRefuseAnotherStoresEntry) {
  const fs::path dir_a = private_dir("keys-a");
  const fs::path dir_b = private_dir("keys-b");
  struct Case {
    const char* name;
    config::Store saved_in;  // where this vault's secret went
    config::Store other;     // where another vault saved its own under the same name
    bool keyring;
  };
  const Case cases[] = {
      {"private directory A to B", config::PrivateFile{dir_a}, config::PrivateFile{dir_b}, false},
      {"private files to the Secret Service", config::PrivateFile{dir_a},
       config::LinuxSecretService{}, true},
      {"the Secret Service to private files", config::LinuxSecretService{},
       config::PrivateFile{dir_b}, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keyring cases are skipped in runs without the Secret Service; round counts only the cases
    // that ran.
    if (c.keyring && keyring_skipped()) continue;
    ++round;
    // Fresh state directory names each round, so no journal is reused.
    const std::string mine = "mine-" + std::to_string(round);
    const std::string theirs = "theirs-" + std::to_string(round);
    Vault other = vault_in(theirs, c.other);
    // The other vault saves version 1 of the same label in the store this vault will switch to.
    auto other_saved = other.generate({label_, 16, "o"});
    ASSERT_TRUE(other_saved) << code_word(other_saved.error());
    Vault before = vault_in(mine, c.saved_in);
    ASSERT_TRUE(before.generate({label_, 16, "m"}));
    auto my_secret = before.reveal(label_, 1);
    ASSERT_TRUE(my_secret);
    const auto record = journal::Journal::read(journal::Journal::path(root_ / mine, "m"));
    ASSERT_TRUE(record);

    // The owner points this vault's configuration at the other store.
    config::Config switched = before.config();
    switched.store = c.other;
    auto after = Vault::create(switched);
    ASSERT_TRUE(after);
    // The receipt names the store it was saved in, so only the unswitched vault treats it as
    // configured.
    EXPECT_FALSE(after->in_configured_store(*record->receipt));
    EXPECT_TRUE(before.in_configured_store(*record->receipt));
    // Both the newest-version lookup and the explicit version refuse, as does remove.
    EXPECT_EQ(after->reveal(label_, std::nullopt).error(), Code::store_mismatch);
    EXPECT_EQ(after->reveal(label_, 1).error(), Code::store_mismatch);
    EXPECT_EQ(after->remove(label_, 1).error(), Code::store_mismatch);

    // Nothing was touched: the other vault's secret, this record, this secret.
    auto theirs_after = other.reveal(label_, 1);
    ASSERT_TRUE(theirs_after) << code_word(theirs_after.error());
    // The other vault's secret is intact and is not this vault's value.
    EXPECT_FALSE(theirs_after->bytes.equals(my_secret->bytes.span()));
    EXPECT_EQ(journal::Journal::read(journal::Journal::path(root_ / mine, "m")), record);
    auto mine_after = before.reveal(label_, 1);
    ASSERT_TRUE(mine_after);
    EXPECT_TRUE(mine_after->bytes.equals(my_secret->bytes.span()));

    // Switched back, the record's own store serves it again.
    EXPECT_EQ(before.remove(label_, 1), Removal::deleted);
    EXPECT_EQ(other.remove(label_, 1), Removal::deleted);
  }
}

// What a receipt must say to name the configured store: the backend, and for
// private files the directory in any spelling; a word this vault does not
// know never matches.
TEST_F(StoreSwitchTest, WhichReceiptsNameTheConfiguredStore) {
  const fs::path keys_dir = keys();
  // Builds a receipt with only a reference and a backend word, the two fields compared here.
  auto receipt = [](std::string reference, std::string_view backend) {
    journal::Saved s;
    s.reference = std::move(reference);
    s.backend = Word<config::Backend>::read(backend);
    return s;
  };
  struct Case {
    config::Store configured;
    journal::Saved receipt;
    bool here;
  };
  const std::string in_keys = (keys_dir / "agent-k#1.key").string();
  // A private-file directory matches in other spellings (a trailing slash, a .. step) but not as a
  // subdirectory or a parent. The backend word must be the configured store's own, and unknown
  // words never match.
  const Case cases[] = {
      {config::PrivateFile{keys_dir}, receipt(in_keys, "private_file"), true},
      {config::PrivateFile{keys_dir.string() + "/"}, receipt(in_keys, "private_file"), true},
      {config::PrivateFile{keys_dir / ".." / keys_dir.filename()}, receipt(in_keys, "private_file"),
       true},
      {config::PrivateFile{keys_dir / "sub"}, receipt(in_keys, "private_file"), false},
      {config::PrivateFile{keys_dir.parent_path()}, receipt(in_keys, "private_file"), false},
      {config::PrivateFile{keys_dir}, receipt(in_keys, "private_file_v2"), false},
      {config::PrivateFile{keys_dir},
       receipt("vault:velmorin-vault/agent-k#1", "linux_secret_service"), false},
      {config::LinuxSecretService{},
       receipt("vault:velmorin-vault/agent-k#1", "linux_secret_service"), true},
      {config::LinuxSecretService{}, receipt(in_keys, "private_file"), false},
      {config::LinuxSecretService{}, receipt("vault:velmorin-vault/agent-k#1", "secret_service"),
       false},
      {config::MacosKeychain{}, receipt("vault:velmorin-vault/agent-k#1", "macos_keychain"), true},
      {config::MacosKeychain{}, receipt(in_keys, "private_file"), false},
  };
  for (const auto& c : cases) {
    config::Config config = make_config(config::Mode::local_only);
    config.store = c.configured;
    auto v = Vault::create(config);
    ASSERT_TRUE(v);
    // Each row gets a new vault whose config differs only in the store.
    EXPECT_EQ(v->in_configured_store(c.receipt), c.here)
        << c.receipt.reference << " " << c.receipt.backend.text() << " under "
        << config::backend_name(c.configured);
  }
}

// A record without a receipt saved nothing anywhere: remove marks it deleted
// whatever the store, as before.
TEST_F(StoreSwitchTest, RecordsWithoutAReceiptAreNotCompared) {
  Vault v = vault(config::Mode::local_only);
  auto j = journal::Journal::open(state());
  ASSERT_TRUE(j);
  // A begun record, with no receipt.
  auto begun = j->begin({label_, 16, "b"});
  ASSERT_TRUE(begun);
  // Dropping the handle releases the lock before the switched vault opens the journal.
  j = std::unexpected(Code::vault_busy);  // release the lock
  config::Config switched = v.config();
  switched.store = config::PrivateFile{root_ / "elsewhere"};
  auto after = Vault::create(switched);
  ASSERT_TRUE(after);
  // Without a receipt there is no stored value; reveal reports the record as interrupted, not as a
  // store mismatch.
  EXPECT_EQ(after->reveal(label_, 1).error(), Code::operation_interrupted_or_failed);
  // remove marks the receipt-less record deleted without comparing stores.
  EXPECT_EQ(after->remove(label_, 1), Removal::not_stored);
}

}  // namespace
}  // namespace velmorin::app
