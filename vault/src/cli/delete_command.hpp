#pragma once
// The owner's `delete` command: after the owner types the label again, has
// the vault remove one version (Vault::remove: the store entry only when this
// vault's record holds a receipt for it) and mark its record deleted.

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// Refuses unless standard input and output are terminals; asks for the label;
// takes the journal lock only after the answer, so a slow owner never blocks
// a running server.
[[nodiscard]] CommandResult delete_secret(const app::Vault& vault, const Options& options);

}  // namespace velmorin::cli
