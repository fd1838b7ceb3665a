#pragma once
// The owner's `list` command: the journal's metadata as an aligned table or a
// pretty JSON document. Shows no secret values, so it runs anywhere.

#include <cstdint>
#include <string>

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// Reads the listing and writes it to standard output; nothing is written
// when the listing fails (its code is returned).
[[nodiscard]] CommandResult list(const app::Vault& vault, const Options& options);

// The table, or the empty-vault line, each line ending in a newline.
[[nodiscard]] std::string render_table(const app::Listing& listing);

// The document with a two-space indent and a final newline. Failure:
// invalid_state (text that JSON cannot carry).
[[nodiscard]] Result<std::string> render_json(const app::Listing& listing);

// Unix seconds as "YYYY-MM-DD HH:MM" in UTC, proleptic Gregorian, seconds
// dropped; the year has at least four digits.
[[nodiscard]] std::string format_utc(std::uint64_t unix_seconds);

}  // namespace velmorin::cli
