#include "cli/encoding.hpp"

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

SecretBuffer base64(std::span<const std::uint8_t> bytes) {
  SecretBuffer out((bytes.size() + 2) / 3 * 4);
  std::size_t o = 0;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16U;
    if (left > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8U;
    if (left > 2) group |= bytes[i + 2];
    out.at(o++) = symbol(base64_alphabet, (group >> 18U) & 0x3FU);
    out.at(o++) = symbol(base64_alphabet, (group >> 12U) & 0x3FU);
    out.at(o++) = left > 1 ? symbol(base64_alphabet, (group >> 6U) & 0x3FU) : '=';
    out.at(o++) = left > 2 ? symbol(base64_alphabet, group & 0x3FU) : '=';
    wipe(&group, sizeof group);
  }
  return out;
}

SecretBuffer base32(std::span<const std::uint8_t> bytes) {
  SecretBuffer out((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;  // holds at most 12 pending bits
  unsigned bits = 0;
  std::size_t o = 0;
  for (std::uint8_t byte : bytes) {
    buffer = (buffer << 8U) | byte;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.at(o++) = symbol(base32_alphabet, (buffer >> bits) & 0x1FU);
    }
    buffer &= (1U << bits) - 1U;
  }
  // Remaining bits go to the top of a last group filled with zero bits.
  if (bits > 0) out.at(o++) = symbol(base32_alphabet, (buffer << (5 - bits)) & 0x1FU);
  wipe(&buffer, sizeof buffer);
  return out;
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
