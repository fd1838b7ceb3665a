#include "server.hpp"

namespace velmorin::mcp {

// Placeholder until the MCP server lands: a loaded configuration ends the
// process normally without serving anything.
int server_startup(velmorin::config::Config config) {
  static_cast<void>(config);
  return 0;
}

}  // namespace velmorin::mcp
