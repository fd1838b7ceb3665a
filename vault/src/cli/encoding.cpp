#include "cli/encoding.hpp"

#include "velmorin/sealed_core/key_formats.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::cli {

namespace {

constexpr std::string_view hex_lower = "0123456789abcdef";
constexpr std::string_view hex_upper = "0123456789ABCDEF";
constexpr std::string_view base64_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base32_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::uint8_t symbol(std::string_view alphabet, std::uint32_t index) {
  return static_cast<std::uint8_t>(alphabet[index]);
}

}  // namespace

SecretBuffer hex(std::span<const std::uint8_t> bytes) {
  SecretBuffer out(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out.at(2 * i) = symbol(hex_lower, bytes[i] >> 4U);
    out.at(2 * i + 1) = symbol(hex_lower, bytes[i] & 0x0FU);
  }
  return out;
}

// The one standard-base64 writer, the key formats' (OpenSSH and WireGuard
// write the same alphabet with padding).
SecretBuffer base64(std::span<const std::uint8_t> bytes) { return key_formats::base64(bytes); }

// Unpadded base32: each 5-bit group of the bytes as one letter or digit.
SecretBuffer base32(std::span<const std::uint8_t> bytes) {
  SecretBuffer out = key_formats::five_bit_groups(bytes);
  for (std::size_t i = 0; i < out.size(); ++i) out.at(i) = symbol(base32_alphabet, out.at(i));
  return out;
}

namespace {

// The value of `c` in each alphabet (hexadecimal and base32 in either
// letter case), or -1.
int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int base64_value(std::uint8_t c) {
  const std::size_t at = base64_alphabet.find(static_cast<char>(c));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

int base32_value(std::uint8_t c) {
  if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
  const std::size_t at = base32_alphabet.find(static_cast<char>(c));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Packs `bits_per_symbol`-bit symbols most significant bit first, dropping the
// bits past the last whole byte. Failure (nullopt) on a symbol outside the
// alphabet.
std::optional<SecretBuffer> pack(std::span<const std::uint8_t> symbols,
                                 int (*value_of)(std::uint8_t), unsigned bits_per_symbol) {
  SecretBuffer out(symbols.size() * bits_per_symbol / 8);
  std::uint32_t buffer = 0;
  unsigned bits = 0;
  std::size_t o = 0;
  for (std::uint8_t c : symbols) {
    const int value = value_of(c);
    if (value < 0) {
      wipe(&buffer, sizeof buffer);
      return std::nullopt;
    }
    buffer = (buffer << bits_per_symbol) | static_cast<std::uint32_t>(value);
    bits += bits_per_symbol;
    if (bits >= 8) {
      bits -= 8;
      out.at(o++) = static_cast<std::uint8_t>(buffer >> bits);
    }
    buffer &= (1U << bits) - 1U;
  }
  wipe(&buffer, sizeof buffer);
  return out;
}

}  // namespace

std::optional<SecretBuffer> from_hex(std::span<const std::uint8_t> text) {
  if (text.size() % 2 != 0) return std::nullopt;
  return pack(text, hex_value, 4);
}

std::optional<SecretBuffer> from_base64(std::span<const std::uint8_t> text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  return pack(text.first(text.size() - padding), base64_value, 6);
}

std::optional<SecretBuffer> from_base32(std::span<const std::uint8_t> text) {
  SecretBuffer symbols;
  for (std::uint8_t c : text) {
    if (c != ' ') symbols.push_back(c);
  }
  std::size_t length = symbols.size();
  std::size_t padding = 0;
  while (length > 0 && symbols.at(length - 1) == '=') {
    --length;
    ++padding;
  }
  // Lengths that no whole number of bytes gives (RFC 4648 section 6), and
  // padding that does not fill the last group of eight.
  const std::size_t last = length % 8;
  if (last == 1 || last == 3 || last == 6) return std::nullopt;
  if (padding > 0 && (length + padding) % 8 != 0) return std::nullopt;
  return pack(symbols.span().first(length), base32_value, 5);
}

std::string percent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += hex_upper[byte >> 4U];
      out += hex_upper[byte & 0x0FU];
    }
  }
  return out;
}

}  // namespace velmorin::cli
