#pragma once
// Hexadecimal test data.

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "velmorin/sealed_core/bytes.hpp"

namespace velmorin::test {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("bad hex");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline sealed_core::Bytes32 hex32(std::string_view hex) {
  auto v = from_hex(hex);
  if (v.size() != 32) throw std::invalid_argument("not 32 bytes");
  sealed_core::Bytes32 out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

}  // namespace velmorin::test
