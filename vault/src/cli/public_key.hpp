#pragma once
// The owner's `public-key` command: the public half of a key pair made of a
// stored 32-byte secret, in the forms SSH, WireGuard and age read. A public
// key is no secret, so it runs anywhere, scripts included.

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// Prints one "name: value" line per form of the key's type, or with --format
// only that form's value. Failures: label_required, public_key_needs_type,
// type_not_known, format_not_known, format_not_for_type, and the codes of
// Vault::public_key.
[[nodiscard]] CommandResult public_key(const app::Vault& vault, const Options& options);

}  // namespace velmorin::cli
