/*
 * Test fixtures for a vault: VaultDir creates state and keys directories at mode 0700, and
 * vault_config_text renders a private_file configuration naming them.
 */
#include "velmorin/test_support/vault_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace velmorin::test {

VaultDir::VaultDir() {
  for (const auto& dir : {state(), keys()}) {
    if (::mkdir(dir.c_str(), 0700) != 0 || ::chmod(dir.c_str(), 0700) != 0) std::abort();
  }
}

std::string vault_config_text(const std::filesystem::path& state, const std::filesystem::path& keys,
                              std::string_view mode, std::string_view remote) {
  std::string text = R"({"state_dir":")";
  text += state.string();
  text += R"(","store":{"backend":"private_file","directory":")";
  text += keys.string();
  text += R"("},"label_prefix":"agent_","mode":")";
  text += mode;
  text += '"';
  if (!remote.empty()) {
    text += R"(,"remote":)";
    // remote is inserted as raw JSON text, so it must already be a JSON value; the paths go
    // between quotes as they are.
    text += remote;
  }
  text += '}';
  return text;
}

}  // namespace velmorin::test
