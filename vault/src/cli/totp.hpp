#pragma once
// The owner's `totp` command: the current one-time code (RFC 6238) of a TOTP
// seed kept in the vault, with the parameters `totp-qr` writes into its
// otpauth URI, and the seconds until the code changes.

#include <cstdint>
#include <span>

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// What `totp-qr` announces: algorithm SHA1, 6 digits, a 30-second period.
inline constexpr unsigned totp_digits = 6;
inline constexpr std::uint64_t totp_period = 30;

// RFC 6238 with HMAC-SHA1: the code for the time step of `unix_seconds`,
// `digits` decimal digits with leading zeros (1 to 9). Empty when the HMAC
// cannot be computed.
[[nodiscard]] SecretBuffer totp_code(std::span<const std::uint8_t> seed, std::uint64_t unix_seconds,
                                     unsigned digits = totp_digits,
                                     std::uint64_t period = totp_period);

// Refuses unless standard input and output are terminals; refuses seeds of
// 15 bytes or fewer, like totp-qr. The seed and the code are wiped before
// it returns.
[[nodiscard]] CommandResult totp(const app::Vault& vault, const Options& options);

}  // namespace velmorin::cli
