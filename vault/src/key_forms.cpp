/*
 * Builds the named text forms of a public key. Hex always comes first, then the forms that depend
 * on the key type. Standard base64 is encoded once and moved into either the ed25519 "base64"
 * entry or the x25519 "wireguard" entry.
 */
#include "key_forms.hpp"

#include "velmorin/random_bytes/storage.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/key_formats.hpp"

namespace velmorin {

std::vector<std::pair<std::string_view, std::string>> public_forms(const app::PublicKey& key) {
  std::vector<std::pair<std::string_view, std::string>> forms;
  forms.emplace_back("hex", crypto::to_hex(key.public_key));
  // WireGuard writes its keys in standard base64, like the ed25519 form.
  std::string base64(key_formats::base64(key.public_key).view());
  switch (key.type) {
    case app::KeyType::ed25519:
      // The OpenSSH line's comment comes from storage::entry_name, built from the record's label
      // and version.
      forms.emplace_back("openssh", key_formats::openssh_ed25519_line(
                                        key.public_key, storage::entry_name(key.record.input.label,
                                                                            key.record.version)));
      forms.emplace_back("base64", std::move(base64));
      break;
    case app::KeyType::x25519:
      forms.emplace_back("wireguard", std::move(base64));
      forms.emplace_back("age", key_formats::age_recipient(key.public_key));
      break;
  }
  return forms;
}

}  // namespace velmorin
