#pragma once
// The owner commands, each written once: its word, the options it uses,
// whether it runs only in an interactive terminal, its two lines of the usage
// text and its handler. The entry point's choice of mode, the dispatcher, the
// usage text and its closing note follow this table, and a test holds the
// bash completion to it.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string_view>
#include <variant>

#include "cli/options.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::cli {

// What a command makes of the shared grammar. Every command accepts all of
// it and ignores what it does not use; these say what it uses.
enum class Option : std::uint16_t {
  label = 1U << 0,
  version = 1U << 1,
  encoding = 1U << 2,  // --hex, --base64, --base32
  json = 1U << 3,
  issuer = 1U << 4,
  account = 1U << 5,
  light_terminal = 1U << 6,
  online = 1U << 7,
  from = 1U << 8,
  config = 1U << 9,
  type = 1U << 10,
  format = 1U << 11,
  // --openssh, --wireguard, --age: the key-file forms of a 32-byte key. The
  // grammar reads them with the encodings (one of all six at most), so a
  // command that takes only the encodings refuses them itself.
  key_form = 1U << 12,
  bytes = 1U << 13,
  uses = 1U << 14,  // approve: --uses N
  days = 1U << 15,  // approve: --days N
};

class OptionSet {
 public:
  constexpr OptionSet(std::initializer_list<Option> options) noexcept {
    for (const Option option : options) bits_ |= static_cast<std::uint16_t>(option);
  }
  [[nodiscard]] constexpr bool has(Option option) const noexcept {
    return (bits_ & static_cast<std::uint16_t>(option)) != 0;
  }

 private:
  std::uint16_t bits_ = 0;
};

// An option as the owner types it.
struct OptionWord {
  Option option;
  std::string_view word;
  bool takes_value;  // the next argument is its value
};

// Every option word of the grammar (the label has none), in the order a
// command's options are offered.
[[nodiscard]] std::span<const OptionWord> option_words() noexcept;

// The commands that need a built vault.
using VaultHandler = CommandResult (*)(const app::Vault& vault, const Options& options);
// A command that looks at the configuration location itself, so that a
// missing or refused configuration is something it reports rather than a
// failure before it runs. Returns the exit status.
using LocationHandler = int (*)(const std::expected<std::filesystem::path, CommandFault>& path,
                                const Options& options);

struct Command {
  std::string_view word;
  OptionSet options;
  // Only where standard input and output are terminals; the handler itself
  // refuses (after the configuration is loaded), and the usage text's
  // closing note names these commands.
  bool needs_terminal;
  // The synopsis after the program's name, and what the command does.
  std::array<std::string_view, 2> usage;
  std::variant<VaultHandler, LocationHandler> handler;
};

// Every owner command, in the order the usage text lists them.
[[nodiscard]] std::span<const Command> commands() noexcept;

// The command whose word is exactly `word`, or null.
[[nodiscard]] const Command* find_command(std::string_view word) noexcept;

}  // namespace velmorin::cli
