#pragma once
// The text forms in which the tools that use Ed25519 and X25519 key pairs
// read them: OpenSSH's public key line (RFC 4253 section 6.6 with the
// ssh-ed25519 blob of RFC 8709) and its unencrypted private key file
// (openssh-key-v1, OpenSSH's PROTOCOL.key), standard base64 (RFC 4648
// section 4, as WireGuard writes keys) and Bech32 (BIP 173, which age uses
// for its recipients and identities).
//
// Forms that carry a private key come back in SecretBuffers; public forms are
// plain strings. Nothing here does curve arithmetic: the public keys are
// computed by crypto::ed25519_public and crypto::x25519_public.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorin/sealed_core/bytes.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::key_formats {

using sealed_core::Bytes32;

// RFC 4648 section 4: the standard alphabet, padded with '='.
[[nodiscard]] SecretBuffer base64(std::span<const std::uint8_t> bytes);

// The SSH wire encoding of an Ed25519 public key (RFC 8709 section 4):
// string "ssh-ed25519", string key.
[[nodiscard]] std::vector<std::uint8_t> openssh_ed25519_blob(const Bytes32& public_key);

// "ssh-ed25519 <base64 of the blob> <comment>", the line of an
// authorized_keys or .pub file (without a newline). An empty comment is left
// out together with its space.
[[nodiscard]] std::string openssh_ed25519_line(const Bytes32& public_key, std::string_view comment);

// An unencrypted OpenSSH private key file holding one Ed25519 key: the
// armour lines around the base64 (70 characters a line) of the
// openssh-key-v1 structure, every line ending in a newline. `check` is the
// 32-bit value the private section starts with twice, which lets a reader of
// an encrypted file tell a wrong passphrase; unencrypted, any value serves.
[[nodiscard]] SecretBuffer openssh_ed25519_private_key(std::span<const std::uint8_t, 32> seed,
                                                       const Bytes32& public_key,
                                                       std::string_view comment,
                                                       std::uint32_t check);

// `bytes` regrouped into 5-bit values, most significant bit first, the last
// group filled with zero bits (BIP 173's convertbits(8, 5) with padding).
[[nodiscard]] SecretBuffer five_bit_groups(std::span<const std::uint8_t> bytes);

// The Bech32 string (BIP 173) of the human-readable part `hrp` and the 5-bit
// `values`, in lower case. nullopt when `hrp` is empty or holds a character
// outside '!'..'~' or an upper-case letter, or a value is over 31. The
// length limit of 90 that BIP 173 sets for addresses is not applied: age's
// identities and recipients are not addresses.
[[nodiscard]] std::optional<SecretBuffer> bech32(std::string_view hrp,
                                                 std::span<const std::uint8_t> values);

// age's X25519 recipient: "age1" and the Bech32 of the public key.
[[nodiscard]] std::string age_recipient(const Bytes32& public_key);

// age's X25519 identity: "AGE-SECRET-KEY-1" and the Bech32 of the private
// key, all in upper case.
[[nodiscard]] SecretBuffer age_identity(std::span<const std::uint8_t, 32> private_key);

}  // namespace velmorin::key_formats
