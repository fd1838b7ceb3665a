/*
 * Checks the text that hint returns for each result code under a given configuration: fixed texts
 * for most codes, one default for all the others, and texts that quote the configured label
 * prefix, name the configured store or name the API-key variable. Every test builds its Config
 * through with_store, so only the store varies unless a test then changes the prefix or the
 * remote. Each comparison streams code_word of its code, so a failure names the code that
 * differed.
 */
#include "velmorin/random_bytes/hint.hpp"

#include <gtest/gtest.h>

namespace velmorin::app {
namespace {

using config::Config;

// Fills every field but the store with the same values: the path "/s", the prefix "agent_",
// local-only mode and the remaining fields empty or unset, so hints that read those fields see
// identical input in every test.
Config with_store(config::Store store) {
  return Config{"/s", std::move(store), "agent_", config::Mode::local_only, std::nullopt,
                {},   std::nullopt};
}

TEST(Hint, FixedTexts) {
  const Config config = with_store(config::LinuxSecretService{});
  // The three remote transport codes expect one shared text, and the three codes about a response
  // that does not match the pinned device or firmware share the mismatch text, so each group is
  // compared against a single string.
  const std::string unreachable =
      "the Velmorin service could not be reached; retry later with the same operation_id";
  const std::string mismatch =
      "the service response did not match the pinned device or firmware; do not retry, tell the "
      "owner";
  // Two label texts write one character as \x escapes and end the literal right after it; without
  // the split, the escape would swallow the following digits 6 and 4 as further hex digits.
  struct Case {
    Code code;
    std::string text;
  } cases[] = {
      {Code::vault_busy, "another vault operation is running; retry with the same operation_id"},
      {Code::invalid_size, "n must be from 1 to 64"},
      {Code::invalid_label,
       "label must be 1\xE2\x80\x93"
       "64 letters, digits, _ or -"},
      {Code::invalid_operation_id,
       "operation_id must be 1\xE2\x80\x93"
       "128 letters, digits, _ or -"},
      {Code::secret_deleted,
       "the owner deleted the secret this operation_id created; use a new operation_id"},
      {Code::operation_conflict,
       "this operation_id was already used with a different label or n; use a new operation_id"},
      {Code::operation_policy_conflict,
       "this operation completed without a remote contribution, which the current policy requires; "
       "use a new operation_id"},
      {Code::operation_interrupted_or_failed,
       "an earlier attempt with this operation_id did not complete; the owner can inspect it with "
       "`velmorin-vault list`. Use a new operation_id for a new secret"},
      {Code::secret_not_found,
       "no saved secret with that label and version; run `velmorin-vault list`"},
      {Code::entropy_unavailable, "the OS random generator failed"},
      {Code::remote_timeout, unreachable},
      {Code::remote_unavailable, unreachable},
      {Code::remote_transport_failed, unreachable},
      {Code::untrusted_device, mismatch},
      {Code::invalid_remote_response, mismatch},
      {Code::unapproved_firmware_metadata, mismatch},
      {Code::unsuitable_secret,
       "the secret must be exactly 32 bytes for a key pair; create one with n = 32 and a new "
       "operation_id"},
      {Code::key_type_mismatch,
       "this version of the secret already serves the other key type, and one secret serves one "
       "key type; ask for that type, or create a new secret with n = 32 for this one"},
      {Code::recipe_not_found,
       "no recipe with that id; call list_recipes for the recipes you can use"},
      {Code::recipe_not_approved,
       "the owner has not approved this recipe; ask them to run `velmorin-vault approve <id>`"},
      {Code::recipe_approval_stale,
       "the recipe or its program changed since the owner approved it; ask them to run "
       "`velmorin-vault approve <id>` again"},
      {Code::recipe_lease_ended,
       "the owner's approval of this recipe expired or its runs are used up; ask them to run "
       "`velmorin-vault approve <id>` again"},
      {Code::recipes_invalid,
       "the owner's recipes file does not read or check; ask them to run `velmorin-vault check`"},
  };
  // Every code in this table must map to exactly its listed text, whatever the configured store
  // is.
  for (const auto& c : cases) EXPECT_EQ(hint(config, c.code), c.text) << code_word(c.code);
}

TEST(Hint, EveryOtherCodeGetsTheDefault) {
  // A private-file store here, against the Secret Service above, shows that the default text does
  // not depend on the store.
  const Config config = with_store(config::PrivateFile{"/k"});
  const Code others[] = {
      Code::state_directory_unavailable,
      Code::unsafe_state_directory,
      Code::state_unavailable,
      Code::state_capacity_reached,
      Code::invalid_state,
      Code::completion_ambiguous,
      Code::invalid_request,
      Code::config_unreadable,
      Code::invalid_config,
      Code::unsafe_config_permissions,
      Code::invalid_remote_url,
      Code::remote_not_configured,
      Code::invalid_pin,
  };
  // Each code listed must fall through to the one default text.
  for (Code code : others) EXPECT_EQ(hint(config, code), "see the vault README") << code_word(code);
}

TEST(Hint, LabelPrefixIsQuoted) {
  Config config = with_store(config::LinuxSecretService{});
  const std::string text = hint(config, Code::label_prefix_mismatch);
  EXPECT_EQ(text, "label must start with \"agent_\"");
  // The length pins the exact quoting: 22 characters of "label must start with " plus 8 for the
  // quoted agent_ gives 30, so no extra quotes or trailing text can slip in.
  EXPECT_EQ(text.size(), 30u);
  // Changing only the prefix changes the quoted part, so hint reads label_prefix from the
  // configuration on each call.
  config.label_prefix = "x";
  EXPECT_EQ(hint(config, Code::label_prefix_mismatch), "label must start with \"x\"");
}

TEST(Hint, StoreHintsNameTheConfiguredStore) {
  struct Case {
    config::Store store;
    const char* phrase;
  } cases[] = {
      {config::PrivateFile{"/k"}, "a private file"},
      {config::WindowsCredentialManager{}, "Windows Credential Manager"},
      {config::MacosKeychain{}, "the macOS Keychain"},
      {config::LinuxSecretService{}, "the Linux Secret Service"},
  };
  // Each store's phrase must appear in all three store hints: the refused write, the secret
  // missing from the store, and the mismatch between saved and configured store.
  for (const auto& c : cases) {
    const Config config = with_store(c.store);
    EXPECT_EQ(hint(config, Code::storage_failed),
              std::string(c.phrase) + " refused the write (locked or unavailable)");
    EXPECT_EQ(hint(config, Code::secret_missing_from_store),
              "the vault's records list this secret but " + std::string(c.phrase) +
                  " no longer holds it (deleted outside the vault?); run `velmorin-vault delete` "
                  "to update the records");
    EXPECT_EQ(hint(config, Code::store_mismatch),
              "the secret was saved in another store than the one the configuration now names (" +
                  std::string(c.phrase) +
                  "); the owner can put the earlier store back in the configuration or, after "
                  "moving the private directory, run `velmorin-vault relocate --from <old "
                  "directory>`");
  }
}

TEST(Hint, KeyHintsNameTheKeyVariable) {
  Config config = with_store(config::LinuxSecretService{});
  auto expect_names = [&](const std::string& name) {
    EXPECT_EQ(hint(config, Code::remote_configuration_error),
              "the vault process has no valid API key in " + name +
                  "; the owner must set it in the MCP client's environment");
    EXPECT_EQ(hint(config, Code::remote_authentication_failed),
              "the Velmorin API rejected the key in " + name +
                  " or the response failed authentication; tell the owner");
  };
  // With no remote configured, both key hints name VELMORIN_API_KEY.
  expect_names("VELMORIN_API_KEY");
  // The second field of Remote is the variable both key hints must name instead once a remote is
  // set.
  config.remote = config::Remote{"https://x", "MY_VAULT_KEY", {}};
  expect_names("MY_VAULT_KEY");
}

}  // namespace
}  // namespace velmorin::app
