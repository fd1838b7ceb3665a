#pragma once
// What a journal record says of its operation, decided once for every
// reader: the state owners are shown, and whether a failure ended before
// any byte reached the store (no secret of such a record can exist).

#include "velmorin/random_bytes/error.hpp"
#include "velmorin/random_bytes/journal.hpp"

namespace velmorin::journal {

// Completed (a receipt), deleted by the owner, failed (an error and no
// receipt), or begun and never finished.
enum class RecordState { completed, deleted, failed, begun };
[[nodiscard]] RecordState state_of(const Record& record) noexcept;

// Whether a generate operation that failed with `error` ended before it
// handed any bytes to the store: entropy, remote and pin failures. A
// storage_failed record may have left a secret behind (a save that failed
// after writing), and a word this program does not know is never taken for
// one of these.
[[nodiscard]] bool failed_before_store(const Word<Code>& error) noexcept;

// Whether prune may remove this record for what it is: a failed operation
// whose secret was never saved, or a deleted secret. Whether removing it
// keeps the label's numbering whole is plan_pruning's to say.
[[nodiscard]] bool prunable(const Record& record) noexcept;

}  // namespace velmorin::journal
