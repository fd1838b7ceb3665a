#pragma once
// The text form of 32-byte values and the two JSON messages of the sealed
// exchange: WireRequest (what the vault sends) and WireEnvelope (what the
// service answers), with strict reading and the envelope's binary decoding.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorin/sealed_core/request.hpp"

namespace velmorin::sealed_core::json {

// The length of the text form of 32 bytes.
inline constexpr std::size_t text_form_size = 43;

// 43 characters of unpadded URL-safe base64 (RFC 4648 section 5), canonical
// only. Failure: invalid_encoding.
[[nodiscard]] std::expected<Bytes32, RequestFailure> decode(std::string_view text);
// The canonical 43-character text form of 32 bytes.
[[nodiscard]] std::string encode(std::span<const std::uint8_t, 32> bytes);

struct WireRequest {
  std::uint8_t version = 1;
  std::uint8_t n = 0;
  std::string pk_c;
  std::string request_id;
  bool operator==(const WireRequest&) const = default;
};

struct WireEnvelope {
  WireRequest request;
  std::string device_pk_id;
  std::string fw_digest;
  std::string enc;
  std::string ct;
  bool operator==(const WireEnvelope&) const = default;
};

// Compact JSON, members in the order version, n, pk_c, request_id. (The
// envelope's writer is test support: only a service writes envelopes.)
[[nodiscard]] std::string write(const WireRequest& request);

// Appends `value` as a JSON string literal. The values written are normally
// text forms that need no escaping; anything else (a test playing a broken
// service) is escaped so that the output is still one well-formed JSON value.
void append_string(std::string& out, std::string_view value);

// Strict reading: one object, only whitespace after it, no unknown, repeated
// or missing member, version and n integers 0..255, other members strings.
// Failure: parse_failure.
[[nodiscard]] std::expected<WireRequest, RequestFailure> read_request(std::string_view text);
[[nodiscard]] std::expected<WireEnvelope, RequestFailure> read_envelope(std::string_view text);

// The binary values of an envelope, all of which travelled in the clear.
struct DecodedEnvelope {
  Request request;
  Bytes32 device_pk_id;
  Bytes32 fw_digest;
  Bytes32 enc;
  std::vector<std::uint8_t> ct;  // n + 16 bytes: ciphertext then tag
};

// Checks and decodes an envelope in a fixed order (echoed version, pk_c,
// request self-consistency, request_id, ct length and encoding, then
// device_pk_id, fw_digest, enc). Failure: invalid_envelope.
[[nodiscard]] std::expected<DecodedEnvelope, RequestFailure> decode_envelope(
    const WireEnvelope& envelope);

}  // namespace velmorin::sealed_core::json
