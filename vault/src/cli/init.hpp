#pragma once
// The owner's `init` command: a first run without the source installer. It
// writes the default configuration when there is none (the one place the
// vault creates its configuration and directories; nothing existing is ever
// replaced or loosened), says which store it chose and why, prints the MCP
// client entry, and checks that entry the way a client starts it.

#include <expected>
#include <filesystem>

#include "cli/options.hpp"

namespace velmorin::cli {

// Returns the exit status: 0 when the entry works, 1 when the self-check
// fails (the report says what to do), 2 when no configuration could be
// written or found.
[[nodiscard]] int init(const std::expected<std::filesystem::path, CommandFault>& path,
                       const Options& options);

}  // namespace velmorin::cli
