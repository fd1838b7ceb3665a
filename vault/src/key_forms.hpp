#pragma once
// The forms of a public key that the get_public_key tool and the owner's
// `public-key` command both show, named and ordered alike.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorin/random_bytes/app.hpp"

namespace velmorin {

// hex, then openssh and base64 (ed25519) or wireguard and age (x25519). The
// OpenSSH line's comment names the secret: <label>#<version>.
[[nodiscard]] std::vector<std::pair<std::string_view, std::string>> public_forms(
    const app::PublicKey& key);

}  // namespace velmorin
