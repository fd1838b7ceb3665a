#include "mcp/startup.hpp"

#include <memory>
#include <string>

#include <unistd.h>

#include "mcp/connection.hpp"
#include "mcp/server.hpp"
#include "recipes/launch.hpp"
#include "report.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::mcp {

int server_startup(velmorin::config::Config config) {
  auto vault = app::Vault::create(std::move(config));
  if (!vault) {
    report(code_word(vault.error()));
    return 2;
  }
  // A server that runs recipes adopts what their programs leave behind, so
  // it can end descendants that left a program's group. Without it they
  // would still be ended with the group when they stayed in it.
  if ((*vault).config().offers(config::ExtraTool::use_secret)) (void)recipes::become_subreaper();
  auto shared = std::make_shared<const app::Vault>(std::move(*vault));
  const Server server = Server::create(shared);
  if (serve(server, STDIN_FILENO, STDOUT_FILENO) == ConnectionEnd::startup_failed) {
    report("startup failed");
    return 1;
  }
  return 0;
}

}  // namespace velmorin::mcp
