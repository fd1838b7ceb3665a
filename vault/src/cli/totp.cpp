/*
 * Computes the current TOTP code for a vault seed: totp takes the seed from reveal_totp_seed and
 * the clock's whole seconds, gets a code from totp_code, and prints it with the seconds left in
 * the time step. totp_code packs the step counter big-endian, takes HMAC-SHA1 under the seed,
 * truncates the MAC to 31 bits and writes its low decimal digits; the MAC, counter and value are
 * wiped whether or not the HMAC succeeds.
 */
#include "cli/totp.hpp"

#include <array>
#include <chrono>
#include <string>

#include "cli/terminal.hpp"
#include "cli/totp_seed.hpp"
#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::cli {

SecretBuffer totp_code(std::span<const std::uint8_t> seed, std::uint64_t unix_seconds,
                       unsigned digits, std::uint64_t period) {
  // Out-of-range digits or a zero period give an empty buffer, which totp reports as
  // code_not_computed.
  if (digits == 0 || digits > 9 || period == 0) return {};
  std::uint64_t counter = unix_seconds / period;
  std::array<std::uint8_t, 8> message{};
  for (std::size_t i = 0; i < message.size(); ++i) {
    // Most significant byte first: counter 1 gives seven zero bytes and then 0x01.
    message[message.size() - 1 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
  }
  std::array<std::uint8_t, 20> mac{};
  const bool computed = crypto::hmac_sha1(seed, {message}, mac);
  // RFC 4226 dynamic truncation: 31 bits from the offset the last nibble names.
  std::uint32_t value = 0;
  if (computed) {
    // The offset is at most 15, so offset + 3 stays inside the 20-byte MAC.
    const unsigned offset = mac[19] & 0x0FU;
    value = (static_cast<std::uint32_t>(mac[offset] & 0x7FU) << 24U) |
            (static_cast<std::uint32_t>(mac[offset + 1]) << 16U) |
            (static_cast<std::uint32_t>(mac[offset + 2]) << 8U) | mac[offset + 3];
  }
  wipe(mac.data(), mac.size());
  if (!computed) return {};
  SecretBuffer code(digits);
  // Digits are filled from the right so leading zeros stay: value 42 with 6 digits gives "000042",
  // and 1234567 keeps only "234567".
  for (unsigned i = digits; i > 0; --i) {
    code.at(i - 1) = static_cast<std::uint8_t>('0' + value % 10);
    value /= 10;
  }
  wipe(&value, sizeof value);
  wipe(&counter, sizeof counter);
  return code;
}

CommandResult totp(const app::Vault& vault, const Options& options) {
  const auto seed = reveal_totp_seed(vault, options, CommandFault::totp_needs_terminal);
  if (!seed) return std::unexpected(seed.error());

  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  if (seconds < 0) return std::unexpected(CommandFailure{CommandFault::clock_before_epoch});
  const auto now = static_cast<std::uint64_t>(seconds);
  const SecretBuffer code = totp_code(seed->bytes().span(), now);
  if (code.empty()) return std::unexpected(CommandFailure{CommandFault::code_not_computed});

  SecretBuffer out;
  out.append(seed->label() + " version " + seed->version + ": ");
  out.append(code.view());
  out.append(std::string("\nThe code changes in ") +
             std::to_string(totp_period - now % totp_period) + " seconds.\n");
  if (!write_stdout(out.view())) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
