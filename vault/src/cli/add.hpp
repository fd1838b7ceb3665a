#pragma once
// The owner's `add` command: a value the owner already has (an API token, a
// password someone else set) put in the vault under a label, so an agent can
// be given its metadata and never the value.

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// Checks the label first, so the owner types nothing for a label the vault
// refuses. Then reads the value: typed twice at the terminal with echo off
// when standard input is one, else everything on standard input less one
// trailing line feed; decodes it when --hex, --base64 or --base32 was given;
// and saves it through Vault::add under an operation_id made here at random.
// Prints the label, version, size, where it went and the operation_id, never
// the value; every copy of the value is wiped before it returns.
[[nodiscard]] CommandResult add(const app::Vault& vault, const Options& options);

}  // namespace velmorin::cli
