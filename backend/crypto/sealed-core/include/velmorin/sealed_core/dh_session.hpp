#pragma once
// The cryptography of a session keyed by finite-field Diffie-Hellman, as the
// Secret Service's dh-ietf1024-sha256-aes128-cbc-pkcs7 algorithm defines it:
// the key agreement in the 1024-bit MODP group of RFC 2409 section 6.2
// (generator 2), HKDF-SHA256 (RFC 5869) with no salt and empty info turning
// the shared secret into an AES-128 key, and AES-128-CBC with PKCS#7 padding
// under a fresh 16-byte IV for every value sent. The D-Bus side of the
// session belongs to the Secret Service client; this is only the maths.
//
// Failures are a plain "no" (false or nullopt) for the reason given in
// crypto.hpp, with every secret output wiped.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::crypto::dh_session {

inline constexpr std::size_t prime_size = 128;
inline constexpr std::size_t key_size = aes128_key_size;
inline constexpr std::size_t block_size = aes_block_size;

// The group's prime, big-endian, 128 bytes.
[[nodiscard]] std::vector<std::uint8_t> prime();

// Our side of one key agreement. The private exponent is kept as big-endian
// bytes in a SecretBuffer, wiped when the pair is destroyed.
class KeyPair {
 public:
  // nullopt when the random generator or OpenSSL fails.
  [[nodiscard]] static std::optional<KeyPair> generate();

  // The public value, big-endian, left-padded to 128 bytes.
  [[nodiscard]] const std::vector<std::uint8_t>& public_key() const noexcept { return public_; }

  // The AES key agreed with a peer whose public value is `peer`: big-endian
  // of any length (a provider may drop leading zero bytes), at most 256
  // bytes, and within 2 .. p-2. nullopt for any other peer value or an
  // OpenSSL failure.
  [[nodiscard]] std::optional<SecretBuffer> agree(std::span<const std::uint8_t> peer) const;

 private:
  KeyPair(SecretBuffer exponent, std::vector<std::uint8_t> pub)
      : exponent_(std::move(exponent)), public_(std::move(pub)) {}

  SecretBuffer exponent_;
  std::vector<std::uint8_t> public_;
};

// The AES key for a shared secret given as big-endian bytes: the secret is
// left-padded with zeros to the prime's 128 bytes first, as every provider
// does, then HKDF-SHA256 with no salt and empty info gives 16 bytes. A
// secret longer than 128 bytes gives nullopt.
[[nodiscard]] std::optional<SecretBuffer> session_key(std::span<const std::uint8_t> shared);

// PKCS#7: adds 1..16 bytes, each holding the count.
void pkcs7_pad(SecretBuffer& data);
// Checks and removes the padding: false (and `data` untouched) unless the
// size is a non-zero multiple of 16, the last byte n is 1..16 and all n
// last bytes equal n.
[[nodiscard]] bool pkcs7_unpad(SecretBuffer& data);

// AES-128-CBC of the padded plaintext. nullopt on an OpenSSL failure or a key
// or IV of the wrong size.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encrypt(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
    std::span<const std::uint8_t> plaintext);
// The plaintext of `ciphertext`, padding checked and removed. nullopt for a
// key or IV of the wrong size, a ciphertext that is empty or not a multiple of
// 16 bytes, bad padding or an OpenSSL failure.
[[nodiscard]] std::optional<SecretBuffer> decrypt(std::span<const std::uint8_t> key,
                                                  std::span<const std::uint8_t> iv,
                                                  std::span<const std::uint8_t> ciphertext);

}  // namespace velmorin::crypto::dh_session
