#pragma once
// The sealing direction of ChaCha20-Poly1305, for tests that play the
// service. The vault only ever opens, so this stays out of its binary.

#include <cstdint>
#include <span>

#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::crypto {

// ChaCha20-Poly1305 (RFC 8439 section 2.8) sealing `plaintext` into
// `ciphertext` (as long as the plaintext) and `tag`. False (both zeroed) on
// a length mismatch or an OpenSSL failure.
[[nodiscard]] bool chacha20poly1305_seal(std::span<const std::uint8_t, aead_key_size> key,
                                         std::span<const std::uint8_t, aead_nonce_size> nonce,
                                         std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> plaintext,
                                         std::span<std::uint8_t> ciphertext,
                                         std::span<std::uint8_t, aead_tag_size> tag);

}  // namespace velmorin::crypto
