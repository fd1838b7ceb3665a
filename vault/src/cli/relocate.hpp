#pragma once
// The owner's `relocate` command: after the owner moved the private-file
// directory and pointed the configuration at its new place, rewrites the
// receipts of this vault's saved secrets that still name the old directory so
// that they name the configured one. Reveal and delete refuse a record whose
// receipt names another store than the configured one (the same file names
// there may hold another vault's secrets); this is how the owner makes a move
// good.

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// Refuses unless standard input and output are terminals, without --from,
// when the configured store is not private files, and when the configured
// directory is not private. Lists the records it would rewrite (saved, not
// deleted, their private file inside --from), refuses them all unless each
// one's file is in the configured directory as a private regular file of the
// user, and asks the owner to type "relocate". Then, under the journal lock,
// reads the journal and checks the files again and rewrites the records that
// were shown and are unchanged. A second run finds nothing to do.
[[nodiscard]] CommandResult relocate(const app::Vault& vault, const Options& options);

}  // namespace velmorin::cli
