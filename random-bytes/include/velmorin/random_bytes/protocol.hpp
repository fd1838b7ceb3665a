#pragma once
// Turning a request into secret bytes. Every secret leaves derive(): 32 bytes
// from the OS generator, mixed by HKDF-SHA256 with an optional opened remote
// contribution and bound to the operation. The remote contribution comes from
// a one-time X25519 key pair (Pending), a pinned device key and an HPKE
// auth-mode open of the service's envelope.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/error.hpp"
#include "velmorin/sealed_core/json.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::protocol {

using sealed_core::Bytes32;
using sealed_core::json::WireEnvelope;
using sealed_core::json::WireRequest;

// Compact JSON ["velmorin-vault-v1",label,version,operation_id].
// Failure: invalid_request.
[[nodiscard]] Result<std::string> operation_context(std::string_view label, std::uint64_t version,
                                                    std::string_view operation_id);

// HKDF-SHA256 over 32 fresh OS bytes followed by `remote`, bound to `context`,
// `n` and `flag`. With flag 1 `remote` must hold exactly n bytes, with flag 0
// none. Failure: entropy_unavailable (also for n outside 1..64 or a remote
// length that does not fit the flag).
[[nodiscard]] Result<SecretBuffer> derive(std::span<const std::uint8_t> remote,
                                          std::span<const std::uint8_t> context, unsigned n,
                                          std::uint8_t flag);

// The same with the 32 local bytes given, for deterministic tests.
[[nodiscard]] Result<SecretBuffer> derive_with_local(std::span<const std::uint8_t, 32> local,
                                                     std::span<const std::uint8_t> remote,
                                                     std::span<const std::uint8_t> context,
                                                     unsigned n, std::uint8_t flag);

// The state of one sealed exchange. Its secret key is wiped when the exchange
// ends by open_and_mix, and when the Pending is destroyed.
class Pending {
 public:
  // Exchange start: a key pair by RFC 9180 DeriveKeyPair from 32 OS bytes,
  // the Request and the WireRequest to send. Failure: entropy_unavailable.
  [[nodiscard]] static Result<std::pair<Pending, WireRequest>> start(unsigned n);

  // Checks the envelope against this exchange and the device key, opens it
  // with HPKE mode_auth and mixes the opened bytes in with derive (context
  // followed by request_id, flag 1). Always wipes the secret key before
  // returning; a Pending is good for one call. Failure:
  // remote_authentication_failed, whatever failed.
  [[nodiscard]] Result<SecretBuffer> open_and_mix(const WireEnvelope& envelope,
                                                  const Bytes32& device_public_key,
                                                  std::span<const std::uint8_t> context);

  [[nodiscard]] const Bytes32& pk_c() const noexcept { return pk_c_; }
  [[nodiscard]] const Bytes32& request_id() const noexcept { return request_id_; }
  [[nodiscard]] std::uint8_t n() const noexcept { return n_; }

  Pending(Pending&&) noexcept = default;
  Pending& operator=(Pending&&) noexcept = default;

 private:
  Pending() = default;
  SecretBuffer secret_key_;
  Bytes32 pk_c_{};
  Bytes32 request_id_{};
  std::uint8_t n_ = 0;
  // Lets the tests look at the secret key, which nothing else reads.
  friend class PendingTestAccess;
};

// Selects the pin whose key id (text form) equals the envelope's
// device_pk_id, in configuration order, and checks its firmware list.
// Failures: remote_not_configured, invalid_pin, untrusted_device,
// unapproved_firmware_metadata. Returns the pin's decoded public key.
[[nodiscard]] Result<Bytes32> select_pin(const WireEnvelope& envelope,
                                         const std::optional<config::Remote>& remote);

}  // namespace velmorin::protocol
