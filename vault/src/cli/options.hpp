#pragma once
// The owner commands' options: the argument grammar they share, the default
// configuration location, and the label most of them need.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cli/command_result.hpp"

namespace velmorin::cli {

// How reveal prints a secret. The last three are key files and keys of a
// 32-byte secret: OpenSSH's private key file (an Ed25519 seed), WireGuard's
// private key and age's identity (an X25519 scalar).
enum class Encoding { hex, base64, base32, openssh, wireguard, age };

struct Options {
  std::optional<std::string> label;
  std::optional<std::string> config;
  std::optional<std::uint64_t> version;
  std::optional<Encoding> encoding;  // absent: hex
  bool json = false;
  std::optional<std::string> issuer;
  std::optional<std::string> account;
  bool light_terminal = false;
  bool online = false;                // check: make one exchange with the remote service
  std::optional<std::string> from;    // relocate: the old private directory
  std::optional<std::string> type;    // public-key: the key type, as typed
  std::optional<std::string> format;  // public-key: the one form to print, as typed
  std::optional<std::string> bytes;   // generate: the size asked for, as typed
  std::optional<std::uint64_t> uses;  // approve: the lease's runs
  std::optional<std::uint64_t> days;  // approve: the lease's days
  bool operator==(const Options&) const = default;
};

// Parses the arguments after the command word, left to right; the first
// error ends parsing. Failure: option_needs_value or unexpected_argument
// (naming the argument), or version_not_a_number.
[[nodiscard]] std::expected<Options, CommandFailure> parse(std::span<const std::string> args);

// An optional '+' and one or more ASCII digits that fit in 64 bits unsigned.
// Failure: version_not_a_number.
[[nodiscard]] std::expected<std::uint64_t, CommandFault> parse_version(std::string_view text);

// The configuration path: --config as given, else under XDG_DATA_HOME, else
// under HOME (empty variables count as unset). Failure: no_config_location.
[[nodiscard]] std::expected<std::filesystem::path, CommandFault> config_location(
    const Options& options);

// Failure: label_required.
[[nodiscard]] CommandResult require_label(const Options& options);

}  // namespace velmorin::cli
