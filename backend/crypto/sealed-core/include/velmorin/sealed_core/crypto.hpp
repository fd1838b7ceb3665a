#pragma once
// A thin layer over OpenSSL 3 EVP: every handle owned by a unique_ptr, every
// return value checked, decisions made on return values (never on the error
// queue), and the queue cleared after a failure. Secret outputs go into
// SecretBuffer; fixed-size secret temporaries are wiped before returning.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "velmorin/sealed_core/request.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::crypto {

using sealed_core::Bytes32;

[[nodiscard]] Bytes32 sha256(std::span<const std::uint8_t> data);
[[nodiscard]] Bytes32 sha256(std::string_view data);

// Lower-case hexadecimal, two digits per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> data);

}  // namespace velmorin::crypto
