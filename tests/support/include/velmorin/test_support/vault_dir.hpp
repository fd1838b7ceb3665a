#pragma once
// A throwaway vault on disk: a private temporary directory holding a state
// directory and a private-file store directory, both mode 0700, and the
// configuration text that names such a vault.

#include <filesystem>
#include <string>
#include <string_view>

#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::test {

class VaultDir : public TestDir {
 public:
  // Makes state/ and keys/; aborts when it cannot, as TestDir does.
  VaultDir();

  [[nodiscard]] std::filesystem::path state() const { return path() / "state"; }
  [[nodiscard]] std::filesystem::path keys() const { return path() / "keys"; }
};

// A configuration file's text: the state directory `state`, the private-file
// store `keys`, the label prefix "agent_" and `mode`; `remote`, when given,
// is the remote section's JSON. The paths are written as they are, so they
// must need no JSON escaping (temporary directories do not).
[[nodiscard]] std::string vault_config_text(const std::filesystem::path& state,
                                            const std::filesystem::path& keys,
                                            std::string_view mode = "local_only",
                                            std::string_view remote = {});

}  // namespace velmorin::test
