#pragma once
// The HTTPS client of the sealed-randomness service. It posts one WireRequest
// with the API key read from the environment at each attempt, accepts only a
// small application/json answer with status 200, retries briefly on timeouts
// and busy answers, and sorts every failure into one of six kinds. libcurl is
// loaded at run time when the first client is built, so a local-only vault
// never maps HTTP code.

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

#include "velmorin/random_bytes/error.hpp"
#include "velmorin/sealed_core/json.hpp"

namespace velmorin::remote {

using sealed_core::json::WireEnvelope;
using sealed_core::json::WireRequest;
using Clock = std::chrono::steady_clock;

// The kinds of fetch failure; a kind names its cause, not its code.
enum class RemoteError {
  timeout,           // no answer in time, or the deadline passed
  unavailable,       // the service is busy or down (408, 429, 502, 503, 504)
  authentication,    // the service refused the API key (401, 403)
  invalid_response,  // any other status, or an answer that is not a WireEnvelope
  transport,         // the connection, TLS or the HTTPS library failed
  configuration,     // no valid API key in the environment
};

// remote_timeout, remote_unavailable, remote_authentication_failed,
// invalid_remote_response, remote_transport_failed, remote_configuration_error.
[[nodiscard]] Code code_of(RemoteError error) noexcept;

// What the vault sees of the remote service.
class Client {
 public:
  virtual ~Client() = default;
  // Up to three attempts with fixed 200 ms pauses after timeout or
  // unavailable. Stops promptly (pauses included) when `cancel` is requested
  // or `deadline` passes; a passed deadline is reported as timeout. Safe to
  // call from several threads at once.
  [[nodiscard]] virtual std::expected<WireEnvelope, RemoteError> fetch(
      const WireRequest& request, std::stop_token cancel, Clock::time_point deadline) = 0;
};

// Time limits of one attempt. Tests may shorten them; the program uses the
// defaults.
struct Limits {
  std::chrono::milliseconds total{30000};
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds pause{200};
};

class HttpsClient final : public Client {
 public:
  // Fails with remote_configuration_error when url is not the built-in
  // endpoint or the HTTPS library cannot be loaded or set up.
  [[nodiscard]] static Result<std::shared_ptr<HttpsClient>> create(std::string url,
                                                                   std::string api_key_env,
                                                                   Limits limits = {});

  [[nodiscard]] std::expected<WireEnvelope, RemoteError> fetch(const WireRequest& request,
                                                               std::stop_token cancel,
                                                               Clock::time_point deadline) override;

  ~HttpsClient() override;

 private:
  struct State;
  explicit HttpsClient(std::unique_ptr<State> state);
  // One HTTPS exchange, without retries.
  [[nodiscard]] std::expected<WireEnvelope, RemoteError> attempt(const WireRequest& request,
                                                                 std::stop_token cancel,
                                                                 Clock::time_point deadline);
  std::unique_ptr<State> state_;
};

// The API-key form the remote client accepts: "velm_" and 43 characters of
// URL-safe base64 letters, 48 in all.
[[nodiscard]] bool well_formed_api_key(std::string_view key) noexcept;

}  // namespace velmorin::remote
