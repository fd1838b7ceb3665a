/*
 * Turns each error code into the fixed snake_case word that callers and journal records see. The
 * journal measures these words: largest_record_size picks the longest of them to bound the size of
 * a serialized record, so lengthening a word raises that bound.
 */
#include "velmorin/random_bytes/error.hpp"

namespace velmorin {

// A plain switch from code to string literal. The views point at static storage, so a caller may
// keep them for the process's life. Each listed word is spelled exactly like its enumerator.
std::string_view code_word(Code code) noexcept {
  switch (code) {
    case Code::invalid_label: return "invalid_label";
    case Code::label_prefix_mismatch: return "label_prefix_mismatch";
    case Code::invalid_size: return "invalid_size";
    case Code::invalid_operation_id: return "invalid_operation_id";
    case Code::operation_conflict: return "operation_conflict";
    case Code::operation_policy_conflict: return "operation_policy_conflict";
    case Code::operation_interrupted_or_failed: return "operation_interrupted_or_failed";
    case Code::secret_deleted: return "secret_deleted";
    case Code::secret_not_found: return "secret_not_found";
    case Code::secret_missing_from_store: return "secret_missing_from_store";
    case Code::vault_busy: return "vault_busy";
    case Code::state_directory_unavailable: return "state_directory_unavailable";
    case Code::unsafe_state_directory: return "unsafe_state_directory";
    case Code::state_unavailable: return "state_unavailable";
    case Code::state_capacity_reached: return "state_capacity_reached";
    case Code::invalid_state: return "invalid_state";
    case Code::entropy_unavailable: return "entropy_unavailable";
    case Code::storage_failed: return "storage_failed";
    case Code::completion_ambiguous: return "completion_ambiguous";
    case Code::invalid_request: return "invalid_request";
    case Code::config_unreadable: return "config_unreadable";
    case Code::invalid_config: return "invalid_config";
    case Code::unsafe_config_permissions: return "unsafe_config_permissions";
    case Code::invalid_remote_url: return "invalid_remote_url";
    case Code::remote_not_configured: return "remote_not_configured";
    case Code::invalid_pin: return "invalid_pin";
    case Code::remote_configuration_error: return "remote_configuration_error";
    case Code::remote_timeout: return "remote_timeout";
    case Code::remote_unavailable: return "remote_unavailable";
    case Code::remote_authentication_failed: return "remote_authentication_failed";
    case Code::invalid_remote_response: return "invalid_remote_response";
    case Code::remote_transport_failed: return "remote_transport_failed";
    case Code::untrusted_device: return "untrusted_device";
    case Code::unapproved_firmware_metadata: return "unapproved_firmware_metadata";
  }
  // Reached for any value that no case names, such as an integer cast to Code. It answers with
  // invalid_state's word rather than an empty or made-up one.
  return "invalid_state";
}

}  // namespace velmorin
