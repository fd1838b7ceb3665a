#include "velmorin/sealed_core/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <exception>

namespace velmorin::crypto {

Bytes32 sha256(std::span<const std::uint8_t> data) {
  Bytes32 out{};
  unsigned int len = 0;
  // EVP_Digest with SHA-256 only fails on allocation failure; there is no
  // meaningful way on from there.
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) <= 0 ||
      len != out.size()) {
    ERR_clear_error();
    std::terminate();
  }
  return out;
}

Bytes32 sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string to_hex(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace velmorin::crypto
