#pragma once
// One MCP connection: the initialization handshake on the reading thread,
// then every request on its own thread until the input ends.

#include "mcp/server.hpp"

namespace velmorin::mcp {

enum class ConnectionEnd {
  ended,           // the input ended or broke after the handshake
  startup_failed,  // the handshake did not complete
};

// Serves `server` over `input_fd` and `output_fd` (the caller keeps both
// open). Before it returns, the writer is closed and every request thread has
// been asked to stop and joined, so replies of calls still running are
// dropped.
[[nodiscard]] ConnectionEnd serve(const Server& server, int input_fd, int output_fd);

// The answer to one request after the handshake. Never throws.
[[nodiscard]] Reply dispatch(const Server& server, const RpcMessage& request,
                             std::stop_token cancel);

}  // namespace velmorin::mcp
