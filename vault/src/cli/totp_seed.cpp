#include "cli/totp_seed.hpp"

#include <string>

#include "cli/terminal.hpp"

namespace velmorin::cli {

std::expected<app::Revealed, Failure> reveal_totp_seed(const app::Vault& vault,
                                                      const Options& options,
                                                      std::string_view command,
                                                      std::string_view action) {
  if (auto ok = require_terminal(command, action); !ok) return std::unexpected(ok.error());
  if (auto ok = require_label(options); !ok) return std::unexpected(ok.error());
  auto revealed = vault.reveal(*options.label, options.version);
  if (!revealed) return std::unexpected(revealed.error());
  // RFC 4226 asks for at least 128 bits of shared secret.
  if (const std::size_t size = revealed->bytes.size(); size <= 15) {
    std::string text = revealed->record.input.label;
    text += " version ";
    text += std::to_string(revealed->record.version);
    text += " has ";
    text += std::to_string(size);
    text += " bytes; a TOTP seed needs at least 16 (create one with n = 20)";
    return std::unexpected(FailureText{std::move(text), false});
  }
  return std::move(*revealed);
}

}  // namespace velmorin::cli
