#pragma once
// The owner's `generate` command: a new secret made exactly as an agent's
// get_random_bytes makes it, to try the vault without wiring up an agent.

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// Needs a label and --bytes N (1 to 64), and no terminal: nothing secret is
// shown. Makes the secret through Vault::generate (the same journal, store
// and entropy mode as the tool) under an operation_id made here at random,
// and prints that operation_id and the tool's receipt as one JSON document,
// indented as `list --json` is.
[[nodiscard]] CommandResult generate(const app::Vault& vault, const Options& options);

}  // namespace velmorin::cli
