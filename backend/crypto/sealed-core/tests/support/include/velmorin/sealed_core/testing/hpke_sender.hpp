#pragma once
// The sending side of HPKE (hpke.hpp), for tests that play the service: the
// same suite, the same labels, and an ephemeral key made by DeriveKeyPair
// from given bytes so that a sender is reproducible.

#include <cstdint>
#include <optional>
#include <span>

#include "velmorin/sealed_core/hpke.hpp"

namespace velmorin::hpke {

// Encap and AuthEncap (RFC 9180 section 4.1) with the ephemeral key made by
// DeriveKeyPair from `ikm_e`.
struct Encapsulation {
  SecretBuffer shared_secret;  // 32 bytes
  Bytes32 enc{};
};
[[nodiscard]] std::optional<Encapsulation> encap(
    std::span<const std::uint8_t> ikm_e, std::span<const std::uint8_t, 32> recipient_public);
[[nodiscard]] std::optional<Encapsulation> auth_encap(
    std::span<const std::uint8_t> ikm_e, std::span<const std::uint8_t, 32> recipient_public,
    std::span<const std::uint8_t, 32> sender_secret);

// Single-shot seal, the sending side of open(). `sender_secret` is used in
// auth mode only. Writes `enc`, `ciphertext` (as long as the plaintext) and
// `tag`.
[[nodiscard]] bool seal(Mode mode, std::span<const std::uint8_t> ikm_e,
                        std::span<const std::uint8_t, 32> recipient_public,
                        std::span<const std::uint8_t, 32> sender_secret,
                        std::span<const std::uint8_t> info, std::span<const std::uint8_t> aad,
                        std::span<const std::uint8_t> plaintext, Bytes32& enc,
                        std::span<std::uint8_t> ciphertext, std::span<std::uint8_t, 16> tag);

}  // namespace velmorin::hpke
