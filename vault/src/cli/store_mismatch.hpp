#pragma once
// The owner's account of a store_mismatch refusal. The code and its hint
// name no path; on the owner's terminal the refusal also says where the
// record says the secret was saved, what the configuration names now, and,
// when only the private directory differs, the relocate command that points
// the records at the new one.

#include <optional>
#include <string>
#include <string_view>

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// The lines that follow the code's line, each with the program's prefix and
// a newline. The record is the one the refused command looked up (the label
// and version of `options`), read again under the journal lock; empty when
// it cannot be read or names the configured store after all (changed in
// between).
[[nodiscard]] std::string store_mismatch_lines(const app::Vault& vault, const Options& options);

// Where a receipt says its secret was saved ("the private directory /x",
// "the Linux Secret Service", ...), made printable.
[[nodiscard]] std::string receipt_store(const journal::Saved& receipt);

// The store the configuration names, in the same words.
[[nodiscard]] std::string configured_store(const config::Store& store);

// The relocate command that points a private-file receipt's records from
// its directory at the configured one, with --config when one was given.
[[nodiscard]] std::string relocate_command(const journal::Saved& receipt,
                                           const std::optional<std::string>& config_path);

}  // namespace velmorin::cli
