#pragma once
// Tool arguments in: decoding the arguments of get_random_bytes and
// get_public_key by shape and type only (the vault checks the values).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "mcp/jsonrpc.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::mcp {

inline constexpr std::string_view decode_failure_prefix = "failed to deserialize parameters: ";

// Walks the members in their order: an unknown name, a repeated name (see
// RpcMessage::repeated_argument) or a wrong type fails at once; afterwards the
// first missing field in the order label, n, operation_id fails. A null or
// absent `arguments` is an empty object. The error is the decoder's message,
// without the prefix.
[[nodiscard]] std::expected<app::Input, std::string> decode_input(
    const Json& arguments, const std::optional<std::string>& repeated = std::nullopt,
    std::size_t repeated_after = 0);

// The arguments of get_public_key.
struct PublicKeyInput {
  std::string label;
  std::optional<std::uint64_t> version;  // absent or null: the newest saved version
  app::KeyType type = app::KeyType::ed25519;
  bool operator==(const PublicKeyInput&) const = default;
};

// As decode_input: members in their order, then the first missing field in
// the order label, type. `type` must be one of the key types' words.
[[nodiscard]] std::expected<PublicKeyInput, std::string> decode_public_key_input(
    const Json& arguments, const std::optional<std::string>& repeated = std::nullopt,
    std::size_t repeated_after = 0);

// The arguments of use_secret: the recipe's id, its parameters (an object,
// checked against the recipe later) and the operation_id.
struct UseSecretInput {
  std::string recipe;
  Json params;
  std::string operation_id;
  bool operator==(const UseSecretInput&) const = default;
};

// As decode_input: members in their order, then the first missing field in
// the order recipe, params, operation_id.
[[nodiscard]] std::expected<UseSecretInput, std::string> decode_use_secret_input(
    const Json& arguments, const std::optional<std::string>& repeated = std::nullopt,
    std::size_t repeated_after = 0);

}  // namespace velmorin::mcp
