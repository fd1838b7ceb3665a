#pragma once
// The owner's `recipes`: one line per recipe of the configured file, with
// its approval state (judged against the program as it is now) and its
// description, every hidden character escaped. Needs no terminal.

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

[[nodiscard]] CommandResult list_recipes(const app::Vault& vault, const Options& options);

}  // namespace velmorin::cli
