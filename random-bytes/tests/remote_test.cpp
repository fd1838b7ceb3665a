#include "velmorin/random_bytes/remote.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "connect_proxy.hpp"
#include "loopback_service.hpp"
#include "velmorin/test_support/process.hpp"
#include "velmorin/test_support/temp_dir.hpp"
#include "velmorin/version.hpp"

namespace velmorin::remote {
namespace {

using namespace std::chrono_literals;
using test::ConnectProxy;
using test::SealedService;
using Json = nlohmann::json;

constexpr const char* key_env = "VELMORIN_TEST_SERVICE_KEY";
constexpr const char* good_key = "velm_abcdefghijklmnopqrstuvwxyzABCDEFGH-_0123456";
constexpr auto far_deadline = 24h;

std::string text_form(const std::uint8_t* bytes) {
  unsigned char out[48];
  EVP_EncodeBlock(out, bytes, 32);
  std::string s(reinterpret_cast<char*>(out), 43);  // drop the one '=' of padding
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return s;
}

// A self-consistent request, built here independently of the sealed core
// (straight from OpenSSL), so that a fault there cannot hide one here.
WireRequest make_request(std::uint8_t n) {
  std::uint8_t pk[32] = {9};  // the X25519 base point
  std::string preimage = "velmorin-sealed-request-v1";
  preimage.push_back('\0');
  preimage.push_back(static_cast<char>(n));
  preimage.append(reinterpret_cast<const char*>(pk), 32);
  std::uint8_t id[32];
  SHA256(reinterpret_cast<const unsigned char*>(preimage.data()), preimage.size(), id);
  return WireRequest{1, n, text_form(pk), text_form(id)};
}

TEST(RemoteErrors, EachKindHasItsCode) {
  EXPECT_EQ(code_of(RemoteError::timeout), Code::remote_timeout);
  EXPECT_EQ(code_of(RemoteError::unavailable), Code::remote_unavailable);
  EXPECT_EQ(code_of(RemoteError::authentication), Code::remote_authentication_failed);
  EXPECT_EQ(code_of(RemoteError::invalid_response), Code::invalid_remote_response);
  EXPECT_EQ(code_of(RemoteError::transport), Code::remote_transport_failed);
  EXPECT_EQ(code_of(RemoteError::configuration), Code::remote_configuration_error);
}

TEST(RemoteCreate, OnlyTheBuiltInEndpoint) {
  const std::string endpoint = VELMORIN_ENDPOINT;
  for (const std::string& url : {endpoint + "/", endpoint.substr(0, endpoint.size() - 1),
                                 std::string(), "http" + endpoint.substr(5), " " + endpoint}) {
    auto client = HttpsClient::create(url, key_env);
    ASSERT_FALSE(client) << url;
    EXPECT_EQ(client.error(), Code::remote_configuration_error);
  }
}

// Tests against the real service over TLS on loopback. One service per test
// process; each test starts from a clean script and record.
class RemoteService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::built_for_test_service()) return;
    std::signal(SIGPIPE, SIG_IGN);
    service_ = new SealedService();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }

  void SetUp() override {
    if (service_ == nullptr)
      GTEST_SKIP()
          << "this build does not point at the loopback test service (see scripts/test.sh)";
    service_->reset();
    ASSERT_EQ(::setenv(key_env, good_key, 1), 0);
  }

  static std::shared_ptr<HttpsClient> client(Limits limits = {}) {
    auto made = HttpsClient::create(VELMORIN_ENDPOINT, key_env, limits);
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  }

  // A fetch that gets `answer` every time it asks: once when the answer
  // settles it, three times when it is retried. The service's log holds
  // this fetch's requests only.
  static std::expected<WireEnvelope, RemoteError> fetch_answered(const Json& answer,
                                                                 Limits limits = {}) {
    service_->reset();
    service_->script({answer, answer, answer});
    limits.pause = 1ms;
    return client(limits)->fetch(make_request(32), {}, Clock::now() + far_deadline);
  }

  static std::expected<WireEnvelope, RemoteError> fetch(HttpsClient& c, std::stop_token cancel = {},
                                                        Clock::time_point deadline = Clock::now() +
                                                                                     far_deadline) {
    return c.fetch(make_request(32), cancel, deadline);
  }

  static std::size_t request_count() { return service_->requests().size(); }

  static SealedService* service_;
};

SealedService* RemoteService::service_ = nullptr;

TEST_F(RemoteService, ValidAnswerIsReadWithTheRightRequest) {
  const WireRequest request = make_request(32);
  auto got = client()->fetch(request, {}, Clock::now() + far_deadline);
  ASSERT_TRUE(got) << static_cast<int>(got.error());
  EXPECT_EQ(got->request, request);
  EXPECT_EQ(got->device_pk_id, service_->info()["device_pk_id"].get<std::string>());
  EXPECT_EQ(got->fw_digest, service_->info()["fw_digest"].get<std::string>());
  EXPECT_EQ(got->enc.size(), 43u);
  EXPECT_EQ(got->ct.size(), 64u);  // 32 + 16 bytes

  const auto received = service_->requests();
  ASSERT_EQ(received.size(), 1u);
  const auto& r = received[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/sealed-random");
  EXPECT_EQ(r.http, "1.1");
  EXPECT_EQ(r.body, sealed_core::json::write(request));
  using V = std::vector<std::string>;
  EXPECT_EQ(r.header("Authorization"), V{std::string("Bearer ") + good_key});
  EXPECT_EQ(r.header("Cache-Control"), V{"no-store"});
  EXPECT_EQ(r.header("Content-Type"), V{"application/json"});
  EXPECT_EQ(r.header("User-Agent"), V{"velmorin-vault/" + std::string(velmorin::version)});
  EXPECT_EQ(r.header("Accept"), V{"*/*"});
}

TEST_F(RemoteService, StatusClasses) {
  const std::pair<int, RemoteError> cases[] = {
      {401, RemoteError::authentication},   {403, RemoteError::authentication},
      {408, RemoteError::unavailable},      {429, RemoteError::unavailable},
      {502, RemoteError::unavailable},      {503, RemoteError::unavailable},
      {504, RemoteError::unavailable},      {201, RemoteError::invalid_response},
      {204, RemoteError::invalid_response}, {301, RemoteError::invalid_response},
      {404, RemoteError::invalid_response}, {500, RemoteError::invalid_response},
  };
  // Every answer carries a valid envelope: only the status decides.
  for (const auto& [status, error] : cases) {
    auto got = fetch_answered({{"status", status}});
    ASSERT_FALSE(got) << status;
    EXPECT_EQ(got.error(), error) << status;
    // Only a busy service is asked again.
    EXPECT_EQ(request_count(), error == RemoteError::unavailable ? 3u : 1u) << status;
  }
}

TEST_F(RemoteService, MediaType) {
  const std::pair<Json, bool> cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=utf-8", true},
      {"application/json;\tcharset=utf-8", true},
      {"Application/JSON", false},
      {"application/json ; charset=utf-8", false},
      {"application/json\t;charset=utf-8", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json-seq", false},
      {"application/json,text/html", false},
      {"application/json; charset=\xc3\xa9", false},
      {nullptr, false},
  };
  for (const auto& [type, accepted] : cases) {
    auto got = fetch_answered({{"content_type", type}});
    EXPECT_EQ(bool(got), accepted) << type;
    if (!got) {
      EXPECT_EQ(got.error(), RemoteError::invalid_response) << type;
    }
  }
}

TEST_F(RemoteService, BodySizeCap) {
  // The envelope is padded with whitespace, which a valid answer may carry.
  const std::tuple<int, bool, bool> cases[] = {
      {4096, false, true}, {4096, true, true},   {4097, false, false},
      {4097, true, false}, {60000, true, false},
  };
  for (const auto& [size, chunked, accepted] : cases) {
    auto got = fetch_answered({{"size", size}, {"chunked", chunked}});
    EXPECT_EQ(bool(got), accepted) << size << (chunked ? " chunked" : " declared");
    if (!got) {
      EXPECT_EQ(got.error(), RemoteError::invalid_response) << size;
    }
  }
}

TEST_F(RemoteService, OverlongDeclaredLengthIsRefusedBeforeReading) {
  // The service declares 5000 bytes, sends a valid envelope and then nothing:
  // a client that waited for the body would end in a timeout instead.
  auto got = fetch_answered({{"declared_length", 5000}}, Limits{.total = 5s});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RemoteError::invalid_response);
}

TEST_F(RemoteService, StrictEnvelope) {
  const Json cases[] = {
      {{"tamper", "second_object"}},
      {{"tamper", "extra_member"}},
      {{"tamper", "extra_request_member"}},
      {{"body", ""}},
      {{"body", "[]"}},
      {{"body", "{\"request\":{}}"}},
  };
  for (const Json& answer : cases) {
    auto got = fetch_answered(answer);
    ASSERT_FALSE(got) << answer;
    EXPECT_EQ(got.error(), RemoteError::invalid_response) << answer;
  }
  // Whitespace after the object is fine.
  EXPECT_TRUE(fetch_answered({{"size", 1000}}));
}

TEST_F(RemoteService, RefusedConnectionIsTransportWithoutRetry) {
  service_->command({{"cmd", "close"}});
  auto c = client();
  auto got = fetch(*c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RemoteError::transport);
}

TEST_F(RemoteService, UntrustedCertificateIsTransportWithoutRequest) {
  auto c = client();
  ASSERT_TRUE(fetch(*c));  // leaves a trusted connection that must not be reused
  service_->command({{"cmd", "tls"}, {"cert", "rogue"}});
  auto got = fetch(*c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RemoteError::transport);
  EXPECT_EQ(request_count(), 1u);
}

TEST_F(RemoteService, RetriesTransientFailuresOnly) {
  struct Case {
    std::vector<Json> answers;
    std::optional<RemoteError> result;  // nullopt: success
    std::size_t requests;
  };
  const Json s503 = {{"status", 503}};
  const Json s429 = {{"status", 429}};
  const Case cases[] = {
      {{s503, s503, s503, {}}, RemoteError::unavailable, 3},
      {{s503, {}}, std::nullopt, 2},
      {{s429, s503, {}}, std::nullopt, 3},
      {{{{"status", 401}}, {}}, RemoteError::authentication, 1},
      {{{{"status", 500}}, {}}, RemoteError::invalid_response, 1},
      {{{{"tamper", "extra_member"}}, {}}, RemoteError::invalid_response, 1},
  };
  auto c = client();
  for (const Case& k : cases) {
    service_->reset();
    service_->script(k.answers);
    auto got = fetch(*c);
    EXPECT_EQ(got ? std::nullopt : std::optional(got.error()), k.result) << Json(k.answers);
    EXPECT_EQ(request_count(), k.requests) << Json(k.answers);
  }
}

TEST_F(RemoteService, TimeLimitPerAttemptIsRetried) {
  // A server that takes the request and never answers: each attempt ends at
  // its total limit, and the fetch gives up after the third.
  const Json silent = {{"silent", true}};
  service_->script({silent, silent, silent});
  auto c = client(Limits{.total = 300ms, .connect = 300ms, .pause = 10ms});
  auto got = fetch(*c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RemoteError::timeout);
  EXPECT_EQ(request_count(), 3u);

  service_->reset();
  service_->script({silent, {}});
  EXPECT_TRUE(fetch(*c));
  EXPECT_EQ(request_count(), 2u);
}

TEST_F(RemoteService, KeyProblemsMakeNoRequest) {
  const std::string good = good_key;
  const std::optional<std::string> keys[] = {
      std::nullopt,
      good.substr(0, 47),
      good + "A",
      "velx_" + good.substr(5),
      "VELM_" + good.substr(5),
      "velm-" + good.substr(5),
      good.substr(0, 20) + "+" + good.substr(21),
      good.substr(0, 20) + "=" + good.substr(21),
      good.substr(0, 20) + " " + good.substr(21),
      good.substr(0, 46) + "\xc3\xa9",
      good.substr(0, 45) + "\xc3\xa9",
      std::string(),
  };
  auto c = client();
  for (const auto& key : keys) {
    if (key)
      ASSERT_EQ(::setenv(key_env, key->c_str(), 1), 0);
    else
      ASSERT_EQ(::unsetenv(key_env), 0);
    auto got = fetch(*c);
    ASSERT_FALSE(got) << key.value_or("(unset)").size();
    EXPECT_EQ(got.error(), RemoteError::configuration);
  }
  EXPECT_EQ(request_count(), 0u);
  // The key is read again at every attempt.
  ASSERT_EQ(::setenv(key_env, good_key, 1), 0);
  EXPECT_TRUE(fetch(*c));
}

TEST_F(RemoteService, ConnectionsAreReused) {
  auto c = client();
  ASSERT_TRUE(fetch(*c));
  ASSERT_TRUE(fetch(*c));
  const auto received = service_->requests();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].remote_port, received[1].remote_port);
}

TEST_F(RemoteService, ConcurrentFetches) {
  auto c = client();
  constexpr int threads = 6;
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < threads; ++i)
      pool.emplace_back([&, i] {
        const WireRequest request = make_request(static_cast<std::uint8_t>(i + 1));
        auto got = c->fetch(request, {}, Clock::now() + far_deadline);
        if (got && got->request == request) ++ok;
      });
  }
  EXPECT_EQ(ok.load(), threads);
  EXPECT_EQ(request_count(), std::size_t{threads});
}

// Cancellation and deadlines. Limits are long here, so a fetch that did not
// stop would take minutes; the watchdog turns such a hang into a failure
// instead of a stalled test run, and the request count shows no retry ran.
class RemoteCancel : public RemoteService {
 protected:
  static constexpr Limits slow{.total = 600s, .connect = 600s, .pause = 600s};

  // Runs the fetch on its own thread; `during` runs on this one meanwhile.
  template <class During>
  static std::expected<WireEnvelope, RemoteError> fetch_while(Clock::time_point deadline,
                                                              During during) {
    auto c = client(slow);
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::expected<WireEnvelope, RemoteError>> result;
    std::jthread worker([&](std::stop_token token) {
      auto got = c->fetch(make_request(32), token, deadline);
      std::lock_guard lock(m);
      result = std::move(got);
      cv.notify_all();
    });
    during(worker);
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, 60s, [&] { return result.has_value(); })) {
      ADD_FAILURE() << "the fetch did not stop";
      std::_Exit(1);
    }
    return *result;
  }

  static void wait_for_requests(std::size_t n) {
    for (int i = 0; request_count() < n; ++i) {
      if (i == 6000) {
        ADD_FAILURE() << "the service never saw the request";
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
};

// A stop request ends the fetch wherever it waits: in an exchange the service
// never answers, and in the pause before the retry of a 503.
TEST_F(RemoteCancel, CancelStopsTheWait) {
  const std::pair<const char*, Json> cases[] = {
      {"a silent exchange", {{"silent", true}}},
      {"the pause", {{"status", 503}}},
  };
  for (const auto& [name, answer] : cases) {
    SCOPED_TRACE(name);
    service_->reset();
    service_->script({answer});
    auto got = fetch_while(Clock::now() + far_deadline, [](std::jthread& worker) {
      wait_for_requests(1);
      worker.request_stop();
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), RemoteError::timeout);
    EXPECT_EQ(request_count(), 1u);
  }
}

TEST_F(RemoteCancel, DeadlineEndsASilentExchange) {
  service_->script({{{"silent", true}}});
  auto got = fetch_while(Clock::now() + 500ms, [](std::jthread&) {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RemoteError::timeout);
  EXPECT_EQ(request_count(), 1u);
}

TEST_F(RemoteCancel, DeadlineEndsThePause) {
  service_->script({{{"status", 503}}});
  auto got = fetch_while(Clock::now() + 500ms, [](std::jthread&) {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), RemoteError::timeout);
  EXPECT_EQ(request_count(), 1u);
}

// Fetches on many threads share the client's handle pool, more of them than
// it keeps idle, while some are cancelled from this thread: the first four
// requests to arrive get no answer and are cancelled once the others have
// ended with their answers.
TEST_F(RemoteCancel, CancelSomeOfManyConcurrentFetches) {
  constexpr int silent = 4;
  constexpr int answered = 4;
  const Json hold = {{"silent", true}};
  service_->script(std::vector<Json>(silent, hold));
  auto c = client(slow);
  std::atomic<int> ok{0};
  std::atomic<int> timed_out{0};
  std::atomic<int> other{0};
  {
    std::vector<std::jthread> pool;
    for (int i = 0; i < silent + answered; ++i)
      pool.emplace_back([&, i](std::stop_token token) {
        const WireRequest request = make_request(static_cast<std::uint8_t>(i + 1));
        auto got = c->fetch(request, token, Clock::now() + far_deadline);
        if (got && got->request == request)
          ++ok;
        else if (!got && got.error() == RemoteError::timeout)
          ++timed_out;
        else
          ++other;
      });
    for (int i = 0; ok + other < answered; ++i) {
      if (i == 6000) {
        ADD_FAILURE() << "the answered fetches did not end";
        std::_Exit(1);
      }
      std::this_thread::sleep_for(10ms);
    }
    for (auto& t : pool) t.request_stop();
    std::jthread watchdog([](std::stop_token done) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, done, 60s, [] { return false; }) && !done.stop_requested()) {
        ADD_FAILURE() << "a cancelled fetch did not stop";
        std::_Exit(1);
      }
    });
    for (auto& t : pool) t.join();
  }
  EXPECT_EQ(ok.load(), answered);
  EXPECT_EQ(timed_out.load(), silent);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(request_count(), std::size_t{silent + answered});
  // The pool still serves.
  EXPECT_TRUE(fetch(*c));
}

TEST_F(RemoteCancel, PassedDeadlineOrCancelMakesNoRequest) {
  auto c = client();
  auto late = fetch(*c, {}, Clock::now() - 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), RemoteError::timeout);
  std::stop_source stopped;
  stopped.request_stop();
  auto cancelled = fetch(*c, stopped.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), RemoteError::timeout);
  EXPECT_EQ(request_count(), 0u);
}

// Sets environment variables for a scope (nullopt removes one) and puts the
// old values back at its end.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) apply(name, value);
  }
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    apply(name, value);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// The content types of the TLS records that make up `bytes`; nullopt unless
// the bytes are whole records and nothing else (no plaintext before, between
// or after them).
std::optional<std::vector<int>> tls_record_types(std::string_view bytes) {
  std::vector<int> types;
  while (!bytes.empty()) {
    if (bytes.size() < 5) return std::nullopt;
    const auto type = static_cast<unsigned char>(bytes[0]);
    const auto major = static_cast<unsigned char>(bytes[1]);
    const auto minor = static_cast<unsigned char>(bytes[2]);
    const std::size_t length = std::size_t{static_cast<unsigned char>(bytes[3])} << 8 |
                               static_cast<unsigned char>(bytes[4]);
    if (type < 20 || type > 23 || major != 3 || minor > 4 || length > 16384 + 2048 ||
        bytes.size() < 5 + length)
      return std::nullopt;
    types.push_back(type);
    bytes.remove_prefix(5 + length);
  }
  return types;
}

// The service behind a CONNECT proxy named by the usual variables. Every test
// starts with no proxy variable set.
class RemoteProxy : public RemoteService {
 protected:
  void SetUp() override {
    RemoteService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy",
                             "no_proxy", "NO_PROXY"})
      env_.set(name, std::nullopt);
    proxy_ = std::make_unique<ConnectProxy>();
  }

  ScopedEnv env_;
  std::unique_ptr<ConnectProxy> proxy_;
};

TEST_F(RemoteProxy, ExchangeRunsThroughTheTunnelUnread) {
  const WireRequest request = make_request(32);
  const std::string body = sealed_core::json::write(request);
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) {
    SCOPED_TRACE(variable);
    service_->reset();
    proxy_->reset();
    ScopedEnv env;
    env.set(variable, proxy_->url());
    auto c = client();
    auto got = c->fetch(request, {}, Clock::now() + far_deadline);
    ASSERT_TRUE(got) << static_cast<int>(got.error());
    EXPECT_EQ(got->request, request);

    // The service got the request, key included...
    const auto received = service_->requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].header("Authorization"),
              std::vector<std::string>{std::string("Bearer ") + good_key});

    // ...through one tunnel whose CONNECT carries none of the request
    // headers, and which carried TLS records only.
    const auto seen = proxy_->seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].head.starts_with("CONNECT localhost:18443 HTTP/1.1\r\n")) << seen[0].head;
    std::string head = seen[0].head;
    for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const char* absent : {"authorization", "bearer", "velm_", "cache-control", "content-type"})
      EXPECT_EQ(head.find(absent), std::string::npos) << absent << " in " << seen[0].head;

    const std::string& tunnelled = seen[0].tunnelled;
    const auto types = tls_record_types(tunnelled);
    ASSERT_TRUE(types) << "not TLS records only";
    ASSERT_FALSE(types->empty());
    EXPECT_EQ(types->front(), 22);  // the handshake starts the stream
    EXPECT_NE(std::find(types->begin(), types->end(), 23), types->end());  // application data
    for (const std::string& plain : {std::string(good_key), std::string("Bearer"),
                                     std::string("POST"), std::string("/v1/sealed-random"), body})
      EXPECT_EQ(tunnelled.find(plain), std::string::npos) << plain;
  }
}

TEST_F(RemoteProxy, RefusedConnectIsATransportFailureWithoutRetry) {
  // Whatever the proxy's status says, it is not the service's answer: no
  // status class of the service applies, and nothing is retried.
  auto c = client();
  for (int status : {403, 407, 401, 502, 503, 429}) {
    SCOPED_TRACE(status);
    proxy_->reset();
    proxy_->refuse(status);
    ScopedEnv env;
    env.set("https_proxy", proxy_->url());
    auto got = fetch(*c);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), RemoteError::transport);
    EXPECT_EQ(code_of(got.error()), Code::remote_transport_failed);
    EXPECT_EQ(proxy_->seen().size(), 1u);
  }
  EXPECT_EQ(request_count(), 0u);
}

// libcurl is loaded once per process, so the key log variable is tried in a
// fresh one: this test runs itself again as the child, which makes one
// exchange with the service that the parent started.
TEST(RemoteKeyLog, NoTlsKeyLogIsWritten) {
  if (!test::built_for_test_service())
    GTEST_SKIP() << "this build does not point at the loopback test service (see scripts/test.sh)";
  const char* role = std::getenv("VELMORIN_REMOTE_CHILD");
  if (role != nullptr && std::string_view(role) == "key-log") {
    ASSERT_NE(std::getenv("SSLKEYLOGFILE"), nullptr);
    auto c = HttpsClient::create(VELMORIN_ENDPOINT, key_env);
    ASSERT_TRUE(c);
    auto got = (*c)->fetch(make_request(32), {}, Clock::now() + far_deadline);
    ASSERT_TRUE(got) << static_cast<int>(got.error());
    EXPECT_EQ(std::getenv("SSLKEYLOGFILE"), nullptr);
    return;
  }
  std::signal(SIGPIPE, SIG_IGN);
  SealedService service;
  service.reset();
  const test::TestDir scratch;
  const std::filesystem::path log = scratch / "keys.log";
  auto child = test::run_process(
      {test::self_executable(), "--gtest_filter=RemoteKeyLog.NoTlsKeyLogIsWritten"},
      {{"VELMORIN_REMOTE_CHILD", "key-log"}, {"SSLKEYLOGFILE", log.string()}, {key_env, good_key}});
  EXPECT_EQ(child.status, 0) << child.out;
  EXPECT_EQ(service.requests().size(), 1u);  // the exchange did happen
  EXPECT_FALSE(std::filesystem::exists(log));
}

}  // namespace
}  // namespace velmorin::remote
