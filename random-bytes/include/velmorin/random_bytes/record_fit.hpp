#pragma once
// Where the store and the journal meet: a private-file store's references
// are written into journal records, and every record must stay within the
// size each journal reader accepts. The configuration alone cannot tell;
// the vault checks it before it uses a store, and so does the owner's
// diagnosis.

#include "velmorin/random_bytes/config.hpp"

namespace velmorin::app {

// Refuses a private-file directory whose longest secret reference would make
// a journal record larger than journal::max_record_size (such a record would
// end every later scan), with invalid_config and a sentence for the owner.
// Every other store fits. Pure.
[[nodiscard]] config::Explained<void> records_fit(const config::Store& store);

}  // namespace velmorin::app
