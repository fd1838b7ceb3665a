#pragma once
// The limits of a tool call's input, written once: the generate operation
// enforces them, the MCP schemas announce them, the store sizes its files by
// them and the journal bounds its records with them.

#include <cstddef>

namespace velmorin::input_limits {

// The longest label and operation_id the generate operation accepts, and so
// the longest a record it writes holds.
inline constexpr std::size_t max_label_size = 64;
inline constexpr std::size_t max_operation_id_size = 128;
// How many bytes one secret holds: from 1 to 64 for what the vault makes. A
// value the owner puts in with `add` may hold up to 255, as many as a
// record's `n` counts; only records of such values allow that much.
inline constexpr unsigned min_n = 1;
inline constexpr unsigned max_n = 64;
inline constexpr unsigned max_imported_n = 255;

}  // namespace velmorin::input_limits
