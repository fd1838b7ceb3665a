/*
 * Builds the one-line hint sent with an error. It tells the caller what to do next for a given
 * code. Most codes get fixed text. A few are filled in from the configuration through the joined
 * helper: the label prefix, the store's phrase and the name of the API key variable. Codes with
 * nothing the caller can act on share one fallback line.
 */
#include "velmorin/random_bytes/hint.hpp"

namespace velmorin::app {

namespace {

// Concatenates three pieces into one string. It reserves the exact total first, so the append
// chain allocates once. An empty `before` simply starts the text with `value`.
std::string joined(std::string_view before, std::string_view value, std::string_view after) {
  std::string text;
  text.reserve(before.size() + value.size() + after.size());
  text.append(before).append(value).append(after);
  return text;
}

}  // namespace

std::string hint(const config::Config& config, Code code) {
  // Hints tell the caller what to do next; they name configuration values
  // only, never a secret, a path or anything taken from the call. Every code
  // is named below, so -Wswitch asks for a decision on each new one.
  switch (code) {
    case Code::vault_busy:
      return "another vault operation is running; retry with the same operation_id";
    // The ranges in these messages are literal text. Changing the actual limits elsewhere does not
    // update them.
    case Code::invalid_size: return "n must be from 1 to 64";
    case Code::invalid_label: return "label must be 1\u201364 letters, digits, _ or -";
    case Code::invalid_operation_id:
      return "operation_id must be 1\u2013128 letters, digits, _ or -";
    case Code::label_prefix_mismatch:
      // Only the configured prefix is inserted, never the label the caller sent.
      return joined("label must start with \"", config.label_prefix, "\"");
    case Code::secret_deleted:
      return "the owner deleted the secret this operation_id created; use a new operation_id";
    case Code::operation_conflict:
      return "this operation_id was already used with a different label or n; use a new "
             "operation_id";
    case Code::operation_policy_conflict:
      return "this operation completed without a remote contribution, which the current policy "
             "requires; use a new operation_id";
    case Code::operation_interrupted_or_failed:
      return "an earlier attempt with this operation_id did not complete; the owner can inspect it "
             "with `velmorin-vault list`. Use a new operation_id for a new secret";
    case Code::secret_not_found:
      return "no saved secret with that label and version; run `velmorin-vault list`";
    case Code::secret_missing_from_store:
      // store_phrase turns the configured store into words. The hint names the store as now
      // configured, not the one the secret was saved in.
      return joined("the vault's records list this secret but ", config::store_phrase(config.store),
                    " no longer holds it (deleted outside the vault?); run `velmorin-vault "
                    "delete` to update the records");
    case Code::store_mismatch:
      return joined(
          "the secret was saved in another store than the one the configuration now "
          "names (",
          config::store_phrase(config.store),
          "); the owner can put the earlier store back in the configuration or, after "
          "moving the private directory, run `velmorin-vault relocate --from <old "
          "directory>`");
    case Code::storage_failed:
      // An empty first piece lets the store's phrase open the sentence.
      return joined("", config::store_phrase(config.store),
                    " refused the write (locked or unavailable)");
    case Code::entropy_unavailable: return "the OS random generator failed";
    // These three transport failures share one answer: retrying later with the same operation_id.
    case Code::remote_timeout:
    case Code::remote_unavailable:
    case Code::remote_transport_failed:
      return "the Velmorin service could not be reached; retry later with the same operation_id";
    // Mismatches against the pinned device or firmware are grouped so the caller is told not to
    // retry.
    case Code::untrusted_device:
    case Code::invalid_remote_response:
    case Code::unapproved_firmware_metadata:
      return "the service response did not match the pinned device or firmware; do not retry, "
             "tell the owner";
    case Code::remote_configuration_error:
      // api_key_env() yields the environment variable's name. The hint never carries the key
      // itself.
      return joined("the vault process has no valid API key in ", config.api_key_env(),
                    "; the owner must set it in the MCP client's environment");
    case Code::remote_authentication_failed:
      return joined("the Velmorin API rejected the key in ", config.api_key_env(),
                    " or the response failed authentication; tell the owner");
    case Code::unsuitable_secret:
      return "the secret must be exactly 32 bytes for a key pair; create one with n = 32 and a "
             "new operation_id";
    case Code::key_type_mismatch:
      return "this version of the secret already serves the other key type, and one secret "
             "serves one key type; ask for that type, or create a new secret with n = 32 for "
             "this one";
    case Code::recipe_not_found:
      return "no recipe with that id; call list_recipes for the recipes you can use";
    case Code::recipe_not_approved:
      return "the owner has not approved this recipe; ask them to run `velmorin-vault approve "
             "<id>`";
    case Code::recipe_approval_stale:
      return "the recipe or its program changed since the owner approved it; ask them to run "
             "`velmorin-vault approve <id>` again";
    case Code::recipe_lease_ended:
      return "the owner's approval of this recipe expired or its runs are used up; ask them to "
             "run `velmorin-vault approve <id>` again";
    case Code::recipes_invalid:
      return "the owner's recipes file does not read or check; ask them to run `velmorin-vault "
             "check`";
    // Nothing the caller can act on here: the README explains these.
    case Code::state_directory_unavailable:
    // These codes break out of the switch without a hint of their own and end at the README
    // pointer.
    case Code::unsafe_state_directory:
    case Code::state_unavailable:
    case Code::state_capacity_reached:
    case Code::invalid_state:
    case Code::completion_ambiguous:
    case Code::invalid_request:
    case Code::config_unreadable:
    case Code::invalid_config:
    case Code::unsafe_config_permissions:
    case Code::invalid_remote_url:
    case Code::remote_not_configured:
    case Code::invalid_pin: break;
  }
  // Returned for the codes grouped just above, and for any value that no case names.
  return "see the vault README";
}

}  // namespace velmorin::app
