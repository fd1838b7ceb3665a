#pragma once
// The owner's `approve <id> [--uses N] [--days N]`: shows the whole recipe
// (every hidden character escaped), what changed since its last approval,
// the program it resolves to and that program's SHA-256, asks for the
// recipe's id to be typed, then records the approval bound to the recipe's
// canonical form and the program's content, with its lease.

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

[[nodiscard]] CommandResult approve(const app::Vault& vault, const Options& options);

}  // namespace velmorin::cli
