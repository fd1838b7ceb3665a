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

enum class Encoding { hex, base64, base32 };

struct Options {
  std::optional<std::string> label;
  std::optional<std::string> config;
  std::optional<std::uint64_t> version;
  std::optional<Encoding> encoding;  // absent: hex
  bool json = false;
  std::optional<std::string> issuer;
  std::optional<std::string> account;
  bool light_terminal = false;
  bool online = false;  // check: make one exchange with the remote service
  bool operator==(const Options&) const = default;
};

// Parses the arguments after the command word, left to right; the first
// error ends parsing. Failure: the argument error's message (shown with the
// usage text).
[[nodiscard]] std::expected<Options, std::string> parse(std::span<const std::string> args);

// An optional '+' and one or more ASCII digits that fit in 64 bits unsigned.
[[nodiscard]] std::optional<std::uint64_t> parse_version(std::string_view text);

// The configuration path: --config as given, else under XDG_DATA_HOME, else
// under HOME (empty variables count as unset). nullopt: no location at all.
[[nodiscard]] std::optional<std::filesystem::path> config_location(const Options& options);

// Failure: the message "a label is required", shown with the usage text.
[[nodiscard]] CommandResult require_label(const Options& options);

}  // namespace velmorin::cli
