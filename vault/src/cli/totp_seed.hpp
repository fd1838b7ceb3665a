#pragma once
// The secret behind `totp` and `totp-qr`: the same terminal, label and length
// rules for both, so the code an authenticator app shows and the one `totp`
// prints always come from a seed both commands accept.

#include <expected>
#include <string>

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// A revealed TOTP seed with what both commands print beside it.
struct TotpSeed {
  app::Revealed revealed;  // owns (and wipes) the seed's bytes
  std::string version;     // the record's version as text

  [[nodiscard]] const std::string& label() const { return revealed.record.input.label; }
  [[nodiscard]] const SecretBuffer& bytes() const { return revealed.bytes; }
};

// Checks the terminal (`refusal` is the command's failure outside one), the
// label, reveals the secret and refuses one of 15 bytes or fewer
// (seed_too_short).
[[nodiscard]] std::expected<TotpSeed, CommandError> reveal_totp_seed(const app::Vault& vault,
                                                                     const Options& options,
                                                                     CommandFault refusal);

}  // namespace velmorin::cli
