#pragma once
// The owner's `uses [<label>]`: the runs ledger, oldest first, one line per
// run (when, which recipe, how it ended, the secrets it used, the client
// that asked), optionally only the runs that used `label`. Everything taken
// from the ledger is escaped as `approve` escapes a recipe. Needs no
// terminal: the ledger holds no secret.

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

[[nodiscard]] CommandResult list_uses(const app::Vault& vault, const Options& options);

}  // namespace velmorin::cli
