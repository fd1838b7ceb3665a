#pragma once
// The binary sealed request, the device key id and the associated data that
// binds an envelope to its request and its device. Pure functions: no I/O,
// clock or randomness. Every byte order, label and length here is shared with
// the service and is part of the protocol.

#include <array>
#include <cstdint>
#include <expected>
#include <span>

#include "velmorin/sealed_core/bytes.hpp"

namespace velmorin::sealed_core {

using Aad = std::array<std::uint8_t, 130>;

// Failure kinds of the sealed core. They carry no detail; callers map them to
// their own codes.
enum class RequestFailure { invalid_request, invalid_encoding, invalid_envelope, parse_failure };

class Request {
 public:
  // Makes a request for `n` bytes (1 to 64) to be sealed to `pk_c`. Fails with
  // invalid_request for n outside 1..64 or a low-order pk_c. request_id is
  // SHA-256("velmorin-sealed-request-v1" || 0x00 || n || pk_c).
  [[nodiscard]] static std::expected<Request, RequestFailure> create(unsigned n,
                                                                     const Bytes32& pk_c);

  [[nodiscard]] const Bytes32& pk_c() const noexcept { return pk_c_; }
  [[nodiscard]] const Bytes32& request_id() const noexcept { return request_id_; }
  [[nodiscard]] std::uint8_t n() const noexcept { return n_; }

  // The 130-byte associated data: 0x01, n, pk_c, request_id, device_pk_id,
  // fw_digest. `device` holds device_pk_id then fw_digest. Fails with
  // invalid_request when the request is not self-consistent.
  [[nodiscard]] std::expected<Aad, RequestFailure> aad(
      std::span<const std::uint8_t, 64> device) const;

  bool operator==(const Request&) const = default;

 private:
  Request() = default;
  Bytes32 pk_c_{};
  Bytes32 request_id_{};
  std::uint8_t n_ = 0;
  friend class RequestTestAccess;
};

// SHA-256 of the 32 public-key bytes alone: how a device is named.
[[nodiscard]] Bytes32 key_id(const Bytes32& public_key);

}  // namespace velmorin::sealed_core
