#pragma once
// The owner's second line under a failed command. The first line is fixed
// ("{code} ({path})", "{code}: {hint}") and its hint speaks to an agent, with
// no path in it; the owner at a terminal is told here what is wrong, where,
// and what mends it, from the same diagnosis `check` makes (the configuration
// loader's reason with its key or line and column, the directories' status,
// the Secret Service probe, the journal's records). Nothing here reads a
// secret: only file status, the configuration, the journal and the store's
// names and attributes.

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// What the dispatcher knows when a command fails.
struct FailureContext {
  std::string_view command;  // the command's word
  const std::filesystem::path& config_path;
  const Options& options;
};

// The line after "{code} ({path})" when the configuration at the context's
// path cannot be loaded or the vault cannot be built from it: the program's
// prefix, the cause and the fix, and a newline. Empty when nothing more is
// known.
[[nodiscard]] std::string construction_remedy(Code code, const FailureContext& context);

// The line after "{code}: {hint}" when a command of a built vault failed
// with `code`, in the same form. Empty for a code the owner's command cannot
// meet or whose line says all there is.
[[nodiscard]] std::string command_remedy(const app::Vault& vault, Code code,
                                         const FailureContext& context);

}  // namespace velmorin::cli
