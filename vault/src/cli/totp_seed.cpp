/*
 * Gives both TOTP commands one seed check. It tests the terminal first, failing with the caller's
 * refusal fault, then the label, then reveals the secret and applies the length rule, returning
 * each failure as it is. The record's version is turned into text once, for both commands to
 * print.
 */
#include "cli/totp_seed.hpp"

#include "cli/terminal.hpp"

namespace velmorin::cli {

std::expected<TotpSeed, CommandError> reveal_totp_seed(const app::Vault& vault,
                                                       const Options& options,
                                                       CommandFault refusal) {
  if (auto ok = require_terminal(refusal); !ok) return std::unexpected(ok.error());
  if (auto ok = require_label(options); !ok) return std::unexpected(ok.error());
  auto revealed = vault.reveal(*options.label, options.version);
  if (!revealed) return std::unexpected(revealed.error());
  // RFC 4226 asks for at least 128 bits of shared secret.
  if (const std::size_t size = revealed->bytes.size(); size <= 15) {
    return std::unexpected(CommandFailure{CommandFault::seed_too_short,
                                          revealed->record.input.label, revealed->record.version,
                                          size});
  }
  std::string version = std::to_string(revealed->record.version);
  return TotpSeed{std::move(*revealed), std::move(version)};
}

}  // namespace velmorin::cli
