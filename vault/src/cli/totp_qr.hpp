#pragma once
// The owner's `totp-qr` command: a secret as an otpauth key URI (RFC 6238
// TOTP, SHA1, 6 digits, 30 seconds) drawn as a QR code with half-block
// characters, plus the same seed as a manual entry key.

#include <cstddef>
#include <expected>
#include <string_view>

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// Refuses unless standard input and output are terminals; refuses seeds of
// 15 bytes or fewer. Every buffer that holds the seed or an encoding of it
// (base32, grouped key, URI, QR modules, drawn code) is wiped before return.
[[nodiscard]] CommandResult totp_qr(const app::Vault& vault, const Options& options);

// A QR symbol without its quiet zone: `side` x `side` modules, row by row,
// 1 for dark and 0 for light.
struct Matrix {
  std::size_t side = 0;
  SecretBuffer modules;
};

// Encodes `text` at error-correction level M in the smallest version that
// holds it. Failure: qr_encoding_failed when it does not fit (or the encoder
// is missing).
[[nodiscard]] std::expected<Matrix, CommandFault> encode_qr(std::string_view text);

// Draws the matrix inside a quiet zone of 4 modules, two module rows per text
// row, rows joined by newlines (no final newline). By default light modules
// carry ink (for dark backgrounds); `light_terminal` inks the dark ones.
[[nodiscard]] SecretBuffer render_qr(const Matrix& matrix, bool light_terminal);

// "otpauth://totp/{issuer}:{account}?secret=...&issuer=..." with both names
// percent-encoded.
[[nodiscard]] SecretBuffer otpauth_uri(std::string_view issuer, std::string_view account,
                                       std::string_view base32_seed);

// Groups of four characters from the left joined by single spaces.
[[nodiscard]] SecretBuffer group_key(std::string_view key);

}  // namespace velmorin::cli
