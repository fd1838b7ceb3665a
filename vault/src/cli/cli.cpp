#include "cli/cli.hpp"

namespace velmorin::cli {

// Placeholder until the owner commands land: every command is refused.
int run(std::string_view command, std::vector<std::string> args) {
  static_cast<void>(command);
  static_cast<void>(args);
  return 2;
}

}  // namespace velmorin::cli
