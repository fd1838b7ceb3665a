#include "velmorin/sealed_core/key_formats.hpp"

#include <array>
#include <cstddef>

namespace velmorin::key_formats {

namespace {

constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view bech32_alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::string_view ed25519_name = "ssh-ed25519";

// The SSH wire format's uint32 and string (RFC 4251 section 5): big-endian
// length, then the bytes. Written into a SecretBuffer so the private key
// structure is wiped like everything else that holds the key.
void put_u32(SecretBuffer& out, std::uint32_t value) {
  std::array<std::uint8_t, 4> be{
      static_cast<std::uint8_t>(value >> 24U), static_cast<std::uint8_t>(value >> 16U),
      static_cast<std::uint8_t>(value >> 8U), static_cast<std::uint8_t>(value)};
  out.append(be);
}

void put_string(SecretBuffer& out, std::span<const std::uint8_t> bytes) {
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  out.append(bytes);
}

void put_string(SecretBuffer& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.append(text);
}

SecretBuffer blob_of(const Bytes32& public_key) {
  SecretBuffer blob;
  put_string(blob, ed25519_name);
  put_string(blob, public_key);
  return blob;
}

// BIP 173's checksum generator.
std::uint32_t polymod_step(std::uint32_t checksum, std::uint8_t value) {
  static constexpr std::array<std::uint32_t, 5> generator = {0x3b6a57b2U, 0x26508e6dU, 0x1ea119faU,
                                                             0x3d4233ddU, 0x2a1462b3U};
  const std::uint32_t top = checksum >> 25U;
  checksum = ((checksum & 0x1ffffffU) << 5U) ^ value;
  for (std::size_t i = 0; i < generator.size(); ++i) {
    if (((top >> i) & 1U) != 0) checksum ^= generator[i];
  }
  return checksum;
}

}  // namespace

SecretBuffer base64(std::span<const std::uint8_t> bytes) {
  SecretBuffer out((bytes.size() + 2) / 3 * 4);
  std::size_t o = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16U;
    if (left > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8U;
    if (left > 2) group |= bytes[i + 2];
    out.at(o++) = static_cast<std::uint8_t>(base64_alphabet[(group >> 18U) & 0x3FU]);
    out.at(o++) = static_cast<std::uint8_t>(base64_alphabet[(group >> 12U) & 0x3FU]);
    out.at(o++) =
        left > 1 ? static_cast<std::uint8_t>(base64_alphabet[(group >> 6U) & 0x3FU]) : '=';
    out.at(o++) = left > 2 ? static_cast<std::uint8_t>(base64_alphabet[group & 0x3FU]) : '=';
    wipe(&group, sizeof group);
  }
  return out;
}

std::vector<std::uint8_t> openssh_ed25519_blob(const Bytes32& public_key) {
  const SecretBuffer blob = blob_of(public_key);
  return {blob.data(), blob.data() + blob.size()};
}

std::string openssh_ed25519_line(const Bytes32& public_key, std::string_view comment) {
  std::string line(ed25519_name);
  line += ' ';
  line += base64(blob_of(public_key).span()).view();
  if (!comment.empty()) {
    line += ' ';
    line += comment;
  }
  return line;
}

SecretBuffer openssh_ed25519_private_key(std::span<const std::uint8_t, 32> seed,
                                         const Bytes32& public_key, std::string_view comment,
                                         std::uint32_t check) {
  // PROTOCOL.key: the private section holds the check value twice, then per
  // key its type, public key, private key (OpenSSH's 64-byte form: the seed
  // followed by the public key) and comment, padded with 1, 2, 3, ... to the
  // cipher's block size, 8 for "none".
  SecretBuffer private_part;
  put_u32(private_part, check);
  put_u32(private_part, check);
  put_string(private_part, ed25519_name);
  put_string(private_part, public_key);
  SecretBuffer secret = SecretBuffer::copy_of(seed);
  secret.append(public_key);
  put_string(private_part, secret.span());
  put_string(private_part, comment);
  for (std::uint8_t pad = 1; private_part.size() % 8 != 0; ++pad) private_part.push_back(pad);

  SecretBuffer whole;
  static constexpr std::string_view magic{"openssh-key-v1\0", 15};
  whole.append(magic);
  put_string(whole, std::string_view("none"));  // cipher
  put_string(whole, std::string_view("none"));  // key derivation
  put_string(whole, std::string_view());        // its options
  put_u32(whole, 1);                            // one key
  put_string(whole, blob_of(public_key).span());
  put_string(whole, private_part.span());

  const SecretBuffer encoded = base64(whole.span());
  static constexpr std::size_t line_width = 70;
  SecretBuffer out;
  out.append(std::string_view("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  for (std::size_t at = 0; at < encoded.size(); at += line_width) {
    out.append(encoded.view().substr(at, line_width));
    out.push_back('\n');
  }
  out.append(std::string_view("-----END OPENSSH PRIVATE KEY-----\n"));
  return out;
}

SecretBuffer five_bit_groups(std::span<const std::uint8_t> bytes) {
  SecretBuffer out((bytes.size() * 8 + 4) / 5);
  std::uint32_t pending = 0;  // at most 12 bits
  unsigned bits = 0;
  std::size_t o = 0;
  for (std::uint8_t byte : bytes) {
    pending = (pending << 8U) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.at(o++) = static_cast<std::uint8_t>((pending >> bits) & 0x1FU);
    }
    pending &= (1U << bits) - 1U;
  }
  if (bits > 0) out.at(o++) = static_cast<std::uint8_t>((pending << (5 - bits)) & 0x1FU);
  wipe(&pending, sizeof pending);
  return out;
}

std::optional<SecretBuffer> bech32(std::string_view hrp, std::span<const std::uint8_t> values) {
  if (hrp.empty()) return std::nullopt;
  for (char c : hrp) {
    if (c < '!' || c > '~' || (c >= 'A' && c <= 'Z')) return std::nullopt;
  }
  for (std::uint8_t v : values) {
    if (v > 31) return std::nullopt;
  }
  // BIP 173: the checksum covers the expanded human-readable part (the high
  // bits of each character, a zero, the low bits), the values and six zeros.
  std::uint32_t checksum = 1;
  for (char c : hrp) checksum = polymod_step(checksum, static_cast<std::uint8_t>(c) >> 5U);
  checksum = polymod_step(checksum, 0);
  for (char c : hrp) checksum = polymod_step(checksum, static_cast<std::uint8_t>(c) & 31U);
  for (std::uint8_t v : values) checksum = polymod_step(checksum, v);
  for (int i = 0; i < 6; ++i) checksum = polymod_step(checksum, 0);
  checksum ^= 1U;

  SecretBuffer out;
  out.append(hrp);
  out.push_back('1');
  for (std::uint8_t v : values) out.push_back(static_cast<std::uint8_t>(bech32_alphabet[v]));
  for (int i = 0; i < 6; ++i) {
    out.push_back(static_cast<std::uint8_t>(bech32_alphabet[(checksum >> (5 * (5 - i))) & 31U]));
  }
  wipe(&checksum, sizeof checksum);
  return out;
}

std::string age_recipient(const Bytes32& public_key) {
  const auto encoded = bech32("age", five_bit_groups(public_key).span());
  return encoded ? std::string(encoded->view()) : std::string();
}

SecretBuffer age_identity(std::span<const std::uint8_t, 32> private_key) {
  auto encoded = bech32("age-secret-key-", five_bit_groups(private_key).span());
  if (!encoded) return {};
  for (std::uint8_t& c : encoded->span()) {
    if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
  }
  return std::move(*encoded);
}

}  // namespace velmorin::key_formats
