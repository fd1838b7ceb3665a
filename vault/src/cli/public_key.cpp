/*
 * Implements the owner's public-key command. It validates the label, the --type word and any
 * --format against a fixed list of form names before the vault is consulted. It then asks the
 * vault for the public key and prints either every form public_forms yields or the value of the
 * requested one.
 */
#include "cli/public_key.hpp"

#include <algorithm>

#include "cli/terminal.hpp"
#include "key_forms.hpp"

namespace velmorin::cli {

namespace {

// The form names --format accepts; a word outside this list fails with format_not_known before its
// fit with the type is judged.
constexpr std::string_view every_form[] = {"openssh", "base64", "hex", "wireguard", "age"};

}  // namespace

CommandResult public_key(const app::Vault& vault, const Options& options) {
  if (auto ok = require_label(options); !ok) return ok;
  if (!options.type) return std::unexpected(CommandFailure{CommandFault::public_key_needs_type});
  const auto type = from_word<app::KeyType>(*options.type);
  if (!type) return std::unexpected(CommandFailure{CommandFault::type_not_known, *options.type});
  if (options.format && std::find(std::begin(every_form), std::end(every_form), *options.format) ==
                            std::end(every_form)) {
    return std::unexpected(CommandFailure{CommandFault::format_not_known, *options.format});
  }
  // Whether the format fits the type is known before the vault is asked:
  // hex fits both, every other form one type.
  const bool fits = !options.format || *options.format == "hex" ||
                    (*type == app::KeyType::ed25519
                         ? (*options.format == "openssh" || *options.format == "base64")
                         : (*options.format == "wireguard" || *options.format == "age"));
  // For example, --type x25519 --format openssh fails here with format_not_for_type, while
  // --format hex passes for either type.
  if (!fits)
    return std::unexpected(CommandFailure{CommandFault::format_not_for_type, *options.format});

  // An absent version is passed through unchanged, and the vault decides which version that means.
  auto key = vault.public_key(*options.label, options.version, *type);
  if (!key) return std::unexpected(key.error());
  std::string out;
  // Without --format each form prints as "name: value" on its own line; with it, only the matching
  // value prints, with no name, so a script can use the output directly.
  for (const auto& [name, value] : public_forms(*key)) {
    if (options.format && name != *options.format) continue;
    if (!options.format) out.append(name).append(": ");
    out.append(value).push_back('\n');
  }
  if (!write_stdout(out)) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
