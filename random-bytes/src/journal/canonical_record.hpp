#pragma once
// A fast reader for journal records in the exact form the journal writes.
//
// Every scan reads every record (up to 10000), and building a JSON document
// for each costs more than opening and reading the file. Records written by
// this vault have one fixed shape: compact, members in a fixed order, and in
// practice only printable-ASCII strings without escapes (labels, operation
// ids, codes and mode names are ASCII by construction). This reader accepts
// exactly that shape and nothing else; any other text, valid or not, is left
// to the general strict reader, which decides on it.

#include <optional>
#include <string_view>

#include "velmorin/random_bytes/journal.hpp"

namespace velmorin::journal {

// The record, when `text` is in the journal's own compact form with plain
// printable-ASCII strings (no escapes); nullopt otherwise. nullopt does not
// mean the record is invalid: the caller must then use the general reader.
// Whatever this accepts, the general reader accepts with the same result.
[[nodiscard]] std::optional<Record> read_canonical(std::string_view text);

}  // namespace velmorin::journal
