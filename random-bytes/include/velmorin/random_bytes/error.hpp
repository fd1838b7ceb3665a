#pragma once
// The closed vocabulary of failures. Every fallible operation of the vault
// returns its value or exactly one Code; a Code carries no message, path, OS
// error or secret, so it can be shown to an agent as it is. Codes become text
// only at the three edges: tool errors, owner command output, server start-up.

#include <expected>
#include <string_view>

namespace velmorin {

enum class Code {
  invalid_label,
  label_prefix_mismatch,
  invalid_size,
  invalid_operation_id,
  operation_conflict,
  operation_policy_conflict,
  operation_interrupted_or_failed,
  secret_deleted,
  secret_not_found,
  secret_missing_from_store,
  vault_busy,
  state_directory_unavailable,
  unsafe_state_directory,
  state_unavailable,
  state_capacity_reached,
  invalid_state,
  entropy_unavailable,
  storage_failed,
  completion_ambiguous,
  invalid_request,
  config_unreadable,
  invalid_config,
  unsafe_config_permissions,
  invalid_remote_url,
  remote_not_configured,
  invalid_pin,
  remote_configuration_error,
  remote_timeout,
  remote_unavailable,
  remote_authentication_failed,
  invalid_remote_response,
  remote_transport_failed,
  untrusted_device,
  unapproved_firmware_metadata,
};

inline constexpr int code_count = 34;

// The snake_case word of a code, exactly as agents and owners see it.
[[nodiscard]] std::string_view code_word(Code code) noexcept;

template <class T>
using Result = std::expected<T, Code>;

// Result of an operation that yields nothing but success or a code.
using Status = std::expected<void, Code>;

}  // namespace velmorin
