#pragma once
// HPKE (RFC 9180) for the one suite the sealed exchange uses:
// DHKEM(X25519, HKDF-SHA256) (KEM 0x0020), HKDF-SHA256 (KDF 0x0001) and
// ChaCha20-Poly1305 (AEAD 0x0003), without a pre-shared key, single-shot.
// OpenSSL 3.0 has no HPKE, so it is composed here from the primitives of
// crypto.hpp. This is the receiving side (DeriveKeyPair, Decap, AuthDecap,
// the key schedule and Open), which is all the vault runs; the sending side
// (Encap, AuthEncap, Seal) is in the test support library, where tests play
// the service with the same definitions.
//
// Every failure is a plain "no" (false or nullopt), for the reason given in
// crypto.hpp, with every secret output wiped; callers map it to their own
// code.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "velmorin/sealed_core/bytes.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::hpke {

using sealed_core::Bytes32;

// RFC 9180 section 5, table 1.
enum class Mode : std::uint8_t { base = 0x00, auth = 0x02 };

struct KeyPair {
  SecretBuffer secret_key;  // 32 bytes
  Bytes32 public_key{};
};

// DeriveKeyPair (RFC 9180 section 7.1.3) for X25519: the secret key is
// LabeledExpand(LabeledExtract("", "dkp_prk", ikm), "sk", "", 32) under the
// KEM suite id, the public key its X25519 image of the base point.
[[nodiscard]] std::optional<KeyPair> derive_key_pair(std::span<const std::uint8_t> ikm);

// Decap and AuthDecap (RFC 9180 section 4.1): the 32-byte KEM shared secret
// for the recipient's key pair, the encapsulated key and, in auth mode, the
// sender's public key. Fails when any Diffie-Hellman output is all zeros.
[[nodiscard]] std::optional<SecretBuffer> decap(std::span<const std::uint8_t, 32> enc,
                                                std::span<const std::uint8_t, 32> recipient_secret);
[[nodiscard]] std::optional<SecretBuffer> auth_decap(
    std::span<const std::uint8_t, 32> enc, std::span<const std::uint8_t, 32> recipient_secret,
    std::span<const std::uint8_t, 32> sender_public);

// ExtractAndExpand (RFC 9180 section 4.1): the 32-byte KEM shared secret from
// the concatenated Diffie-Hellman outputs and the KEM context. Decap and the
// sending side's Encap share it.
[[nodiscard]] std::optional<SecretBuffer> extract_and_expand(
    std::span<const std::uint8_t> dh, std::span<const std::uint8_t> kem_context);

// The AEAD key and base nonce of KeySchedule (RFC 9180 section 5.1), with an
// empty psk and psk_id as base and auth mode require.
struct Context {
  SecretBuffer key;         // 32 bytes
  SecretBuffer base_nonce;  // 12 bytes
};
[[nodiscard]] std::optional<Context> key_schedule(Mode mode,
                                                  std::span<const std::uint8_t> shared_secret,
                                                  std::span<const std::uint8_t> info);

// Single-shot open (RFC 9180 section 6.1, sequence number 0): the key
// schedule for `mode`, then ChaCha20-Poly1305 open of `ciphertext` and `tag`
// with `aad` into `out` (as long as the ciphertext). `sender_public` is used
// in auth mode only. False when anything fails, `out` then all zeros.
[[nodiscard]] bool open(Mode mode, std::span<const std::uint8_t, 32> recipient_secret,
                        std::span<const std::uint8_t, 32> sender_public,
                        std::span<const std::uint8_t, 32> enc, std::span<const std::uint8_t> info,
                        std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                        std::span<const std::uint8_t, 16> tag, std::span<std::uint8_t> out);

}  // namespace velmorin::hpke
