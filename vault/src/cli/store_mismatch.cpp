/*
 * Builds the owner's explanation when a record's receipt names a store other than the configured
 * one. store_mismatch_lines looks the record up again by the options' label and version and
 * returns nothing unless its receipt lies outside the configured store; otherwise it names both
 * stores through receipt_store and configured_store and, when both are private directories, adds
 * the relocate command. Every path shown passes through printable or shell_word.
 */
#include "cli/store_mismatch.hpp"

#include <filesystem>
#include <variant>

#include "cli/terminal.hpp"
#include "report.hpp"

namespace velmorin::cli {

namespace {

// The receipt's reference is a file path and its parent is the directory: "/x/y/entry" gives
// "/x/y".
std::string reference_directory(std::string_view reference) {
  return printable(std::filesystem::path(std::string(reference)).parent_path().string());
}

}  // namespace

std::string receipt_store(const journal::Saved& receipt) {
  const auto backend = receipt.backend.known();
  // A backend text outside the known values is shown as the receipt wrote it, made printable.
  if (!backend) {
    return "a store this vault does not know (" + printable(receipt.backend.text()) + ")";
  }
  switch (*backend) {
    case config::Backend::private_file:
      return "the private directory " + reference_directory(receipt.reference);
    case config::Backend::windows_credential_manager: return "Windows Credential Manager";
    case config::Backend::macos_keychain: return "the macOS Keychain";
    case config::Backend::linux_secret_service: return "the Linux Secret Service";
  }
  return {};
}

std::string configured_store(const config::Store& store) {
  if (const auto* files = std::get_if<config::PrivateFile>(&store)) {
    return "the private directory " + printable(files->directory.string());
  }
  // Stores other than the private directory carry no path, so the configuration's fixed phrase
  // names them.
  return std::string(config::store_phrase(store));
}

std::string relocate_command(const journal::Saved& receipt,
                             const std::optional<std::string>& config_path) {
  std::string command =
      "velmorin-vault relocate --from " + shell_word(reference_directory(receipt.reference));
  // --config is added only when the refused command had one, so relocate reads the same
  // configuration.
  if (config_path) command += " --config " + shell_word(*config_path);
  return command;
}

std::string store_mismatch_lines(const app::Vault& vault, const Options& options) {
  if (!options.label) return {};
  const auto record = vault.lookup(*options.label, options.version);
  // Empty when there is no label, no record, no receipt, or the receipt now matches the configured
  // store.
  if (!record || !record->receipt || vault.in_configured_store(*record->receipt)) return {};
  const journal::Saved& receipt = *record->receipt;

  std::string lines(report_prefix);
  lines += "this secret (" + printable(record->input.label) + " version " +
           std::to_string(record->version) + ") was saved in " + receipt_store(receipt) +
           "; the configuration now names " + configured_store(vault.config().store) + ".\n";
  // Relocate is offered only when both sides are private directories; no line is added for any
  // other change of backend.
  const bool both_private = receipt.backend == config::Backend::private_file &&
                            std::holds_alternative<config::PrivateFile>(vault.config().store);
  if (both_private) {
    lines += report_prefix;
    lines +=
        "if you moved its file there, run: " + relocate_command(receipt, options.config) + "\n";
  }
  return lines;
}

}  // namespace velmorin::cli
