/*
 * Turns command-line arguments into Options in one left-to-right pass. Plain flags set booleans,
 * and a single encoding flag is accepted. --uses and --days take positive counts, --version takes
 * a number, and seven other options take the next argument verbatim. The first plain argument
 * becomes the label. parse_version is the shared digit parser, and config_location picks the
 * configuration path from --config, then from the environment.
 */
#include "cli/options.hpp"

#include <cstdlib>
#include <limits>

namespace velmorin::cli {

namespace {

// Options that take the next argument as their value, whatever it looks like.
std::optional<std::string>* value_slot(Options& options, std::string_view arg) {
  // The value is stored as given, so `--from --json` stores "--json" instead of setting the flag.
  if (arg == "--config") return &options.config;
  if (arg == "--issuer") return &options.issuer;
  if (arg == "--account") return &options.account;
  if (arg == "--from") return &options.from;
  if (arg == "--type") return &options.type;
  if (arg == "--format") return &options.format;
  if (arg == "--bytes") return &options.bytes;
  return nullptr;
}

std::optional<Encoding> encoding_flag(std::string_view arg) {
  if (arg == "--hex") return Encoding::hex;
  if (arg == "--base64") return Encoding::base64;
  if (arg == "--base32") return Encoding::base32;
  if (arg == "--openssh") return Encoding::openssh;
  if (arg == "--wireguard") return Encoding::wireguard;
  if (arg == "--age") return Encoding::age;
  return std::nullopt;
}

std::string_view non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  // Unset yields an empty view, so callers treat unset and empty variables alike.
  return value == nullptr ? std::string_view{} : std::string_view{value};
}

}  // namespace

std::expected<std::uint64_t, CommandFault> parse_version(std::string_view text) {
  const auto not_a_number = std::unexpected(CommandFault::version_not_a_number);
  // One leading '+' is allowed; "+" alone is then empty and rejected.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return not_a_number;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return not_a_number;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: against the maximum 18446744073709551615, appending 6 to
    // 1844674407370955161 would exceed it and is rejected, while 5 reaches it exactly.
    if (value > (max - digit) / 10) return not_a_number;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<Options, CommandFailure> parse(std::span<const std::string> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--json") {
      options.json = true;
      continue;
    }
    if (arg == "--light-terminal") {
      options.light_terminal = true;
      continue;
    }
    if (arg == "--online") {
      options.online = true;
      continue;
    }
    // A second encoding flag, even the same one again, falls through to the
    // unexpected-argument rule below.
    if (const auto encoding = encoding_flag(arg); encoding && !options.encoding) {
      options.encoding = encoding;
      continue;
    }
    if (arg == "--uses" || arg == "--days") {
      if (i + 1 == args.size()) {
        return std::unexpected(CommandFailure{CommandFault::option_needs_value, arg});
      }
      // Counts reuse the version parser, so "+3" is accepted, but any failure and zero become
      // count_not_a_number naming the option.
      const auto count = parse_version(args[++i]);
      if (!count || *count == 0) {
        return std::unexpected(CommandFailure{CommandFault::count_not_a_number, arg});
      }
      (arg == "--uses" ? options.uses : options.days) = *count;
      continue;
    }
    auto* slot = value_slot(options, arg);
    // --version shares the missing-value rule, but its value is parsed as a number, and its fault
    // is the parser's own.
    if (slot != nullptr || arg == "--version") {
      if (i + 1 == args.size()) {
        return std::unexpected(CommandFailure{CommandFault::option_needs_value, arg});
      }
      const std::string& value = args[++i];
      if (slot != nullptr) {
        *slot = value;
      } else {
        const auto version = parse_version(value);
        if (!version) return std::unexpected(CommandFailure{version.error()});
        options.version = *version;
      }
      continue;
    }
    // An empty argument can become the label; a second one is rejected below.
    if (arg.empty() && !options.label) {
      options.label = arg;
      continue;
    }
    // Unknown dashed arguments and any positional after the label are rejected, so "-" can never
    // be a label.
    if (arg.empty() || arg.front() == '-' || options.label) {
      return std::unexpected(CommandFailure{CommandFault::unexpected_argument, arg});
    }
    options.label = arg;
  }
  return options;
}

std::expected<std::filesystem::path, CommandFault> config_location(const Options& options) {
  // --config is used as given, relative or not.
  if (options.config) return std::filesystem::path(*options.config);
  // E.g. XDG_DATA_HOME=/d gives /d/velmorin-vault/config.json; failing that, HOME=/h gives
  // /h/.local/share/velmorin-vault/config.json.
  if (const auto xdg = non_empty_env("XDG_DATA_HOME"); !xdg.empty()) {
    return std::filesystem::path(xdg) / "velmorin-vault" / "config.json";
  }
  if (const auto home = non_empty_env("HOME"); !home.empty()) {
    return std::filesystem::path(home) / ".local/share" / "velmorin-vault" / "config.json";
  }
  return std::unexpected(CommandFault::no_config_location);
}

CommandResult require_label(const Options& options) {
  // Any label passes, the empty one included.
  if (options.label) return {};
  return std::unexpected(CommandFailure{CommandFault::label_required});
}

}  // namespace velmorin::cli
