#pragma once
// What the server says about itself and what it answers to the MCP methods
// that need no tool: identity, capabilities, instructions, revision
// negotiation, and the default answers of the method table. All of it is
// computed from the label prefix alone and never changes during a connection.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/jsonrpc.hpp"

namespace velmorin::mcp {

// Every revision the server knows, oldest first.
inline constexpr std::array<std::string_view, 5> known_revisions = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
// The revision the server speaks when the client asks for one it cannot have.
inline constexpr std::string_view own_revision = "2025-11-25";

// The requested revision when it is known and dated before 2026-07-28,
// otherwise own_revision. Never fails.
[[nodiscard]] std::string_view negotiate_revision(std::string_view requested);

[[nodiscard]] Json server_info();
// Only `tools`, as an empty object.
[[nodiscard]] Json capabilities();
[[nodiscard]] std::string instructions(std::string_view label_prefix);

// The answer to `initialize`: refused (invalid params) when the params carry
// no `protocolVersion` string, since no revision can be chosen then.
[[nodiscard]] Reply initialize(const Json& params, std::string_view label_prefix);

// Where the 2026-07-28 revision puts the server's identity in a result.
inline constexpr std::string_view server_info_meta_key = "io.modelcontextprotocol/serverInfo";

// The answer to `server/discover`, before `initialize` as after it: the
// revisions the server serves (those `initialize` can agree on, so not
// 2026-07-28), capabilities, instructions, and the identity under `_meta`.
[[nodiscard]] Json discover(std::string_view label_prefix);

// The answer to every method that is not served by the tools or the
// handshake: the empty default results, and -32601 with the method name for
// everything else (including the prompt, resource, logging and task methods
// this server does not offer).
[[nodiscard]] Reply default_answer(std::string_view method);

}  // namespace velmorin::mcp
