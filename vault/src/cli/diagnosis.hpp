#pragma once
// What is wrong with one thing the vault needs, and what mends it: the
// configuration file and the directories that guard the journal and the
// secrets. `check` reports these findings one per line; a failed owner
// command names the one behind its error code, so both say the same thing.
// Only file status and the configuration's own text are read.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velmorin/random_bytes/config.hpp"

namespace velmorin::cli {

struct Finding {
  std::string what;  // the thing, then what is wrong with it
  std::string fix;   // a command or a sentence; empty when there is none to give
};

// The configuration at `path` as the vault loads it (the file's own status
// first, then the loader's reason for a refusal with its key or line and
// column, then whether the store's records fit the journal), or the finding
// that refuses it.
[[nodiscard]] std::expected<config::Config, Finding> diagnose_config(
    const std::filesystem::path& path);

// A directory that guards secrets must be a real directory of the effective
// user with mode 0700. `what` names it ("state directory"), `key` is the
// configuration key that sets it. nullopt when it is such a directory.
[[nodiscard]] std::optional<Finding> diagnose_private_dir(std::string_view what,
                                                          std::string_view key,
                                                          const std::filesystem::path& dir);

// How a finding names `dir`: its role and path, made printable.
[[nodiscard]] std::string named_path(std::string_view what, const std::filesystem::path& dir);

// The path as a word the owner can paste into a shell.
[[nodiscard]] std::string path_word(const std::filesystem::path& path);

}  // namespace velmorin::cli
