#pragma once
// Text encodings of secret bytes for the owner's terminal (RFC 4648) and the
// percent-encoding of otpauth URI parts. Encodings of secrets are secrets
// too, so they come back in SecretBuffers that wipe themselves.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::cli {

// Two lower-case hexadecimal digits per byte, high nibble first.
[[nodiscard]] SecretBuffer hex(std::span<const std::uint8_t> bytes);

// RFC 4648 section 4: standard alphabet, padded with '=' to a multiple of 4.
[[nodiscard]] SecretBuffer base64(std::span<const std::uint8_t> bytes);

// RFC 4648 section 6, upper case, without padding: ceil(8n / 5) characters.
[[nodiscard]] SecretBuffer base32(std::span<const std::uint8_t> bytes);

// The reverse of the three above, for values the owner types or pipes in:
// the bytes `text` encodes, or nullopt when it is not in that encoding. Bits
// left over past the last whole byte are dropped, as authenticator apps drop
// them from the seeds they read.
//
// Hexadecimal digits in either letter case, two a byte.
[[nodiscard]] std::optional<SecretBuffer> from_hex(std::span<const std::uint8_t> text);
// The standard alphabet, padded with '=' to a multiple of 4 as base64()
// writes it.
[[nodiscard]] std::optional<SecretBuffer> from_base64(std::span<const std::uint8_t> text);
// Either letter case, spaces anywhere (seeds are often written in groups),
// with or without the '=' padding.
[[nodiscard]] std::optional<SecretBuffer> from_base32(std::span<const std::uint8_t> text);

// Every byte except ASCII letters, digits and "-._~" becomes %XX (upper case).
[[nodiscard]] std::string percent(std::string_view text);

}  // namespace velmorin::cli
