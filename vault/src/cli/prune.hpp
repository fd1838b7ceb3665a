#pragma once
// The owner's `prune` command: frees journal capacity by removing the
// records of operations that failed before anything was stored and of
// secrets that were deleted, never a label's highest-version record and
// never a record whose secret may exist. A retried operation_id of a removed
// record runs as a new operation.

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// Refuses unless standard input and output are terminals. Shows what it would
// remove and asks the owner to type "prune"; then takes the journal lock,
// looks again and removes what is still removable of what was shown.
[[nodiscard]] CommandResult prune(const app::Vault& vault, const Options& options);

}  // namespace velmorin::cli
