#pragma once
// Server start-up: builds the vault and the MCP server from the loaded
// configuration, serves one connection over standard input and output, and
// returns the process exit status.

#include "velmorin/random_bytes/config.hpp"

namespace velmorin::mcp {

// Returns 0 when the connection ended normally, 1 when the MCP handshake
// failed, 2 when the vault could not be built (after printing
// "velmorin-vault: {code}" on standard error).
[[nodiscard]] int server_startup(velmorin::config::Config config);

}  // namespace velmorin::mcp
