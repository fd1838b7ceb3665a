#pragma once
// The owner's `delete` command: after the owner types the label again, has
// the vault remove one version (Vault::remove: the store entry only when this
// vault's record holds a receipt for it) and mark its record deleted.

#include <optional>
#include <string_view>

#include "cli/args.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// Refuses unless standard input and output are terminals; asks for the label;
// takes the journal lock only after the answer, so a slow owner never blocks
// a running server.
[[nodiscard]] Outcome delete_secret(const app::Vault& vault, const Options& options);

// The typed answer with Unicode White_Space removed from both ends, or
// nullopt when the line is not valid UTF-8.
[[nodiscard]] std::optional<std::string_view> confirmation_answer(std::string_view line);

}  // namespace velmorin::cli
