/*
 * Lists every failure code the vault can report and gives each its fixed snake_case word. It also
 * repeats all the codes in an array that the Words<Code> specialization exposes, and checks that
 * list at compile time. Result<T> and Status build on std::expected to carry either a value, or
 * plain success, or one Code. Adding a code means touching three places together: the enumeration,
 * the switch in code_word and the all_codes array. The -Wswitch warning and the static_assert
 * catch a place left out.
 */
#pragma once
// The closed vocabulary of failures. Every fallible operation of the vault
// returns its value or exactly one Code; a Code carries no message, path, OS
// error or secret, so it can be shown to an agent as it is. Codes become text
// only at the three edges: tool errors, owner command output, server start-up.

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>

#include "velmorin/random_bytes/word.hpp"

namespace velmorin {

// No enumerator has an initializer, so the 42 codes take the values 0 to 41 in the order written
// here. all_codes must repeat this exact order, so a new code belongs at the same position in both
// lists.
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
  store_mismatch,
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
  // remote_timeout and remote_unavailable are the two codes a journal receipt's fallback_reason is
  // meant to hold. A remote failure that should allow falling back to local entropy must map to
  // one of them.
  remote_timeout,
  remote_unavailable,
  remote_authentication_failed,
  invalid_remote_response,
  remote_transport_failed,
  untrusted_device,
  unapproved_firmware_metadata,
  unsuitable_secret,
  key_type_mismatch,
  recipe_not_found,
  recipe_not_approved,
  recipe_approval_stale,
  recipe_lease_ended,
  recipes_invalid,
};

// The snake_case word of a code, exactly as agents and owners see it. The
// switch names every code, so -Wswitch refuses a new code without a word; a
// value outside the enumeration has none (see lists_every_value).
[[nodiscard]] constexpr std::string_view code_word(Code code) noexcept {
  switch (code) {
    // Each word is a separate literal and does not come from the enumerator's identifier. Renaming
    // an enumerator leaves the word agents see unchanged, and editing a word changes what they
    // see. Journal records keep codes as Word<Code>, so an edited word read from an older record
    // no longer matches the code here.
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
    case Code::store_mismatch: return "store_mismatch";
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
    case Code::unsuitable_secret: return "unsuitable_secret";
    case Code::key_type_mismatch: return "key_type_mismatch";
    case Code::recipe_not_found: return "recipe_not_found";
    case Code::recipe_not_approved: return "recipe_not_approved";
    case Code::recipe_approval_stale: return "recipe_approval_stale";
    case Code::recipe_lease_ended: return "recipe_lease_ended";
    case Code::recipes_invalid: return "recipes_invalid";
  }
  // This is reached only when a value outside the enumeration is passed, for example
  // static_cast<Code>(42). It returns an empty view, which lists_every_value relies on to spot a
  // code without a word.
  return {};
}

// Every code, in declaration order; checked below against the enumeration.
inline constexpr std::array all_codes{
    Code::invalid_label,
    Code::label_prefix_mismatch,
    Code::invalid_size,
    Code::invalid_operation_id,
    Code::operation_conflict,
    Code::operation_policy_conflict,
    Code::operation_interrupted_or_failed,
    Code::secret_deleted,
    Code::secret_not_found,
    Code::secret_missing_from_store,
    Code::store_mismatch,
    Code::vault_busy,
    Code::state_directory_unavailable,
    Code::unsafe_state_directory,
    Code::state_unavailable,
    Code::state_capacity_reached,
    Code::invalid_state,
    Code::entropy_unavailable,
    Code::storage_failed,
    Code::completion_ambiguous,
    Code::invalid_request,
    Code::config_unreadable,
    Code::invalid_config,
    Code::unsafe_config_permissions,
    Code::invalid_remote_url,
    Code::remote_not_configured,
    Code::invalid_pin,
    Code::remote_configuration_error,
    Code::remote_timeout,
    Code::remote_unavailable,
    Code::remote_authentication_failed,
    Code::invalid_remote_response,
    Code::remote_transport_failed,
    Code::untrusted_device,
    Code::unapproved_firmware_metadata,
    Code::unsuitable_secret,
    Code::key_type_mismatch,
    Code::recipe_not_found,
    Code::recipe_not_approved,
    Code::recipe_approval_stale,
    Code::recipe_lease_ended,
    Code::recipes_invalid,
};

// The value is 42 here, the size of all_codes narrowed to int. It counts the enumerators only
// while the static_assert below holds.
inline constexpr int code_count = static_cast<int>(all_codes.size());

template <>
struct Words<Code> {
  // This binds a reference to all_codes, so the specialization and the array cannot drift apart.
  static constexpr const auto& values = all_codes;
  // This forwards to code_word, so a word is written once and reaches agents, owner output and
  // records through this one function.
  static constexpr std::string_view word(Code code) noexcept { return code_word(code); }
};
// Compilation stops here if all_codes misses a code or lists them in a different order than the
// enumeration.
static_assert(lists_every_value<Code>(), "all_codes must list every Code in declaration order");

// The error side holds exactly one Code and nothing more. Any message, path or OS error has to be
// dropped before returning.
template <class T>
using Result = std::expected<T, Code>;

// Result of an operation that yields nothing but success or a code.
using Status = std::expected<void, Code>;

}  // namespace velmorin
