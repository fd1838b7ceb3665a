#pragma once
// Tool arguments in, tool results and errors out: decoding the arguments of
// get_random_bytes by shape and type only (the vault checks the values), and
// shaping what the vault returns into an MCP tool result or a JSON-RPC error.

#include <expected>
#include <optional>
#include <string>

#include "jsonrpc.hpp"
#include "velmorin/random_bytes/app.hpp"
#include "velmorin/random_bytes/error.hpp"

namespace velmorin::mcp {

inline constexpr std::string_view decode_failure_prefix = "failed to deserialize parameters: ";

// Walks the members in their order: an unknown name, a repeated name (see
// Message::repeated_argument) or a wrong type fails at once; afterwards the
// first missing field in the order label, n, operation_id fails. A null or
// absent `arguments` is an empty object. The error is the decoder's message,
// without the prefix.
[[nodiscard]] std::expected<app::Input, std::string> decode_input(
    const Json& arguments, const std::optional<std::string>& repeated = std::nullopt,
    std::size_t repeated_after = 0);

// -32602 for the four codes that describe a malformed call, -32603 for the
// rest; the message is "{code}: {hint}".
[[nodiscard]] RpcError vault_error(Code code, std::string_view hint);

[[nodiscard]] Json saved_json(const app::Saved& saved);
[[nodiscard]] Json listing_json(const app::Listing& listing);

// One text item holding the object as compact JSON with keys in ascending
// byte order, the object itself as structured content, isError false.
[[nodiscard]] Json tool_result(Json structured);

}  // namespace velmorin::mcp
