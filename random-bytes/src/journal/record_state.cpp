/*
 * Classifies a journal record by its fields and decides whether pruning may drop it: deleted
 * records always, failed ones only for certain error codes.
 */
#include "velmorin/random_bytes/record_state.hpp"

namespace velmorin::journal {

// The checks run in precedence order: a deleted record counts as deleted even with a receipt, and
// a receipt outweighs an error.
RecordState state_of(const Record& record) noexcept {
  if (record.deleted) return RecordState::deleted;
  if (record.receipt) return RecordState::completed;
  if (record.error) return RecordState::failed;
  return RecordState::begun;
}

bool failed_before_store(const Word<Code>& error) noexcept {
  for (Code code : {Code::entropy_unavailable, Code::remote_timeout, Code::remote_unavailable,
                    Code::remote_authentication_failed, Code::invalid_remote_response,
                    Code::remote_transport_failed, Code::remote_configuration_error,
                    Code::remote_not_configured, Code::invalid_pin, Code::untrusted_device,
                    Code::unapproved_firmware_metadata}) {
    if (error == code) return true;
  }
  return false;
}

bool prunable(const Record& record) noexcept {
  switch (state_of(record)) {
    case RecordState::deleted: return true;
    // A failed record is prunable only when its error is one of the codes listed above; any other
    // failure is kept.
    case RecordState::failed: return failed_before_store(*record.error);
    case RecordState::completed:
    case RecordState::begun: return false;
  }
  return false;
}

}  // namespace velmorin::journal
