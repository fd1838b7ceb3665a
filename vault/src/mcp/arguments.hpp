#pragma once
// Tool arguments in: decoding the arguments of get_random_bytes by shape and
// type only (the vault checks the values).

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

}  // namespace velmorin::mcp
