#pragma once
// The secret behind `totp` and `totp-qr`: the same terminal, label and length
// rules for both, so the code an authenticator app shows and the one `totp`
// prints always come from a seed both commands accept.

#include <expected>

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// Checks the terminal (`command` and `action` name the refusal), the label,
// reveals the secret and refuses one of 15 bytes or fewer with a message.
// Success: the revealed secret; the caller owns (and wipes) its bytes.
[[nodiscard]] std::expected<app::Revealed, Failure> reveal_totp_seed(const app::Vault& vault,
                                                                    const Options& options,
                                                                    std::string_view command,
                                                                    std::string_view action);

}  // namespace velmorin::cli
