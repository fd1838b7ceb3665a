#pragma once
// A thin layer over OpenSSL 3 EVP: every handle owned by a unique_ptr, every
// return value checked, decisions made on return values (never on the error
// queue), and the queue cleared after a failure. Secret outputs go into
// caller-owned buffers (normally a SecretBuffer); fixed-size secret
// temporaries are wiped before returning, and an output is wiped when the
// call that was to fill it fails.
//
// The primitives answer a plain yes or no (bool, or an empty optional where
// they return a value) instead of an expected with an error enum: whatever
// the cause (an input refused, a tag that does not authenticate, OpenSSL out
// of memory), every caller does the same thing, gives up and reports it in
// its own terms, so an error kind would carry nothing a caller could act on.
//
// The rest of the crypto library builds on these: the Secret Service session
// (dh_session.hpp) and HPKE (hpke.hpp).

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorin/sealed_core/bytes.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::crypto {

using sealed_core::Bytes32;

// A byte string given as consecutive pieces, so that labelled inputs can be
// hashed without first copying secret parts into one buffer.
using Pieces = std::initializer_list<std::span<const std::uint8_t>>;

// The bytes of a text, viewed without copying.
[[nodiscard]] std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept;

[[nodiscard]] Bytes32 sha256(std::span<const std::uint8_t> data);
[[nodiscard]] Bytes32 sha256(std::string_view data);

// SHA-256 of input given a piece at a time, for input too large to hold whole
// (a program file, hashed as it is read). Like sha256(), it fails only when
// OpenSSL cannot allocate, and then ends the process.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  // The digest of every piece given; the object takes no more after it.
  [[nodiscard]] Bytes32 finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> data);

// Constant-time equality of two byte strings; false when the lengths differ
// (lengths are not secret).
[[nodiscard]] bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// X25519 (RFC 7748). The public key of a private key (the scalar is clamped as
// X25519 always clamps). nullopt only if OpenSSL fails.
[[nodiscard]] std::optional<Bytes32> x25519_public(std::span<const std::uint8_t, 32> private_key);

// Ed25519 (RFC 8032 section 5.1.5): the public key of a 32-byte private key
// (the seed that is hashed and clamped into the secret scalar). nullopt only
// if OpenSSL fails.
[[nodiscard]] std::optional<Bytes32> ed25519_public(std::span<const std::uint8_t, 32> seed);

// X25519 of a private key and a peer's public key into `shared`. Fails (false,
// `shared` zeroed) when OpenSSL fails or the result is all zeros, which is what
// a low-order peer point gives (RFC 7748 section 6.1).
[[nodiscard]] bool x25519(std::span<const std::uint8_t, 32> private_key,
                          std::span<const std::uint8_t, 32> peer_public,
                          std::span<std::uint8_t, 32> shared);

// HMAC-SHA256 of the concatenation of `message` under `key`. False (out
// zeroed) only if OpenSSL fails.
[[nodiscard]] bool hmac_sha256(std::span<const std::uint8_t> key, Pieces message,
                               std::span<std::uint8_t, 32> out);

// HMAC-SHA1 (RFC 2104), for one-time codes (RFC 4226), which define their
// MAC as SHA-1. False (out zeroed) only if OpenSSL fails.
[[nodiscard]] bool hmac_sha1(std::span<const std::uint8_t> key, Pieces message,
                             std::span<std::uint8_t, 20> out);

// HKDF-Extract (RFC 5869 section 2.2): prk = HMAC-SHA256(salt, ikm), with an
// empty salt standing for 32 zero bytes.
[[nodiscard]] bool hkdf_extract(std::span<const std::uint8_t> salt, Pieces ikm,
                                std::span<std::uint8_t, 32> prk);

// HKDF-Expand (RFC 5869 section 2.3): fills `out` (at most 255 * 32 bytes)
// with T(1) || T(2) || ... cut to its length. False (out zeroed) on a length
// out of range or an OpenSSL failure.
[[nodiscard]] bool hkdf_expand(std::span<const std::uint8_t> prk, Pieces info,
                               std::span<std::uint8_t> out);

inline constexpr std::size_t aead_key_size = 32;
inline constexpr std::size_t aead_nonce_size = 12;
inline constexpr std::size_t aead_tag_size = 16;

// ChaCha20-Poly1305 (RFC 8439 section 2.8). `out` must be as long as the
// ciphertext. False when the tag does not authenticate (or OpenSSL fails);
// `out` is then all zeros and no unauthenticated byte survives.
[[nodiscard]] bool chacha20poly1305_open(std::span<const std::uint8_t, aead_key_size> key,
                                         std::span<const std::uint8_t, aead_nonce_size> nonce,
                                         std::span<const std::uint8_t> aad,
                                         std::span<const std::uint8_t> ciphertext,
                                         std::span<const std::uint8_t, aead_tag_size> tag,
                                         std::span<std::uint8_t> out);

// The sealing direction lives in the test support library
// (velmorin_crypto_test_support): nothing the vault ships ever seals.

inline constexpr std::size_t aes128_key_size = 16;
inline constexpr std::size_t aes_block_size = 16;

// AES-128-CBC (NIST SP 800-38A) without padding: `in` must be a whole number
// of blocks and `out` as long as `in`. Padding is the caller's, so that its
// checks are explicit. False (out zeroed) on a length that is not a whole
// number of blocks or an OpenSSL failure.
[[nodiscard]] bool aes128_cbc_encrypt(std::span<const std::uint8_t, aes128_key_size> key,
                                      std::span<const std::uint8_t, aes_block_size> iv,
                                      std::span<const std::uint8_t> plaintext,
                                      std::span<std::uint8_t> ciphertext);
[[nodiscard]] bool aes128_cbc_decrypt(std::span<const std::uint8_t, aes128_key_size> key,
                                      std::span<const std::uint8_t, aes_block_size> iv,
                                      std::span<const std::uint8_t> ciphertext,
                                      std::span<std::uint8_t> plaintext);

// Unpadded URL-safe base64 (RFC 4648 section 5, without '=').
[[nodiscard]] std::string base64url_encode(std::span<const std::uint8_t> bytes);
// The inverse for public values. Fails on a character outside the alphabet,
// on '=' and on a length no encoding has (4k + 1). Unused low bits of the
// last character are ignored here; callers that need the canonical form
// encode again and compare.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace velmorin::crypto
