#pragma once
// Server mode: builds the vault and the MCP server from the loaded
// configuration, serves one connection over standard input and output, and
// returns the process's exit status.

#include "velmorin/random_bytes/config.hpp"

namespace velmorin::mcp {

// 0 when the connection ended (end of input, an oversized line, a read
// error); 1 after "velmorin-vault: startup failed" when the initialization
// handshake did not complete; 2 after "velmorin-vault: {code}" when the vault
// cannot be built.
[[nodiscard]] int server_startup(velmorin::config::Config config);

}  // namespace velmorin::mcp
