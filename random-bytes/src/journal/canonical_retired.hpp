#pragma once
// A fast reader for the retired-labels file in the exact form the journal
// writes it.
//
// Every new version reads the whole file, which may hold 10000 labels, and
// building a JSON document for it costs many times what the generate
// operation costs without it. The journal writes one shape: compact, labels
// sorted by their bytes, in practice plain printable-ASCII labels without
// escapes (the labels the generate operation accepts are ASCII name
// characters). This reader accepts exactly that shape and nothing else; any
// other text, valid or not, is left to the general strict reader, which
// decides on it.

#include <optional>
#include <string_view>

#include "velmorin/random_bytes/retired_labels.hpp"

namespace velmorin::journal {

// The labels, when `text` is in the journal's own compact form with
// printable-ASCII labels needing no escape, in strictly ascending byte order,
// at most max_retired_labels of them; nullopt otherwise. nullopt does not mean
// the file is invalid: the caller must then use the general reader. Whatever
// this accepts, the general reader accepts with the same result.
[[nodiscard]] std::optional<RetiredLabels> read_canonical_retired(std::string_view text);

}  // namespace velmorin::journal
