#pragma once
// A vault failure as the JSON-RPC error of a tool call.

#include <string_view>

#include "mcp/jsonrpc.hpp"
#include "velmorin/random_bytes/error.hpp"

namespace velmorin::mcp {

// -32602 for the four codes that describe a malformed call, -32603 for the
// rest; the message is "{code}: {hint}".
[[nodiscard]] RpcError vault_error(Code code, std::string_view hint);

}  // namespace velmorin::mcp
