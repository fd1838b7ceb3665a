#pragma once
// The argument grammar shared by the four owner commands, the default
// configuration location, the outcome every command returns to the
// dispatcher, and the two preconditions of the commands that show secrets.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "velmorin/random_bytes/error.hpp"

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

// A command failure reported as text (status 2). With `usage` the dispatcher
// follows the line with an empty line and the usage text.
struct Message {
  std::string text;
  bool usage = false;
  bool operator==(const Message&) const = default;
};

// What a command ends with: success, a vault error code (status 1, printed
// with its hint) or a message (status 2).
using Failure = std::variant<Code, Message>;
using Outcome = std::expected<void, Failure>;

// Parses the arguments after the command word, left to right; the first
// error ends parsing. Failure: the argument error's message (shown with the
// usage text).
[[nodiscard]] std::expected<Options, std::string> parse(std::span<const std::string> args);

// An optional '+' and one or more ASCII digits that fit in 64 bits unsigned.
[[nodiscard]] std::optional<std::uint64_t> parse_version(std::string_view text);

// The configuration path: --config as given, else under XDG_DATA_HOME, else
// under HOME (empty variables count as unset). nullopt: no location at all.
[[nodiscard]] std::optional<std::filesystem::path> config_location(const Options& options);

// Both standard input and standard output must be terminals, so secrets reach
// the owner's screen and never a pipe an agent reads. `action` completes the
// refusal ("prints a secret").
[[nodiscard]] Outcome require_terminal(std::string_view command, std::string_view action);

[[nodiscard]] Outcome require_label(const Options& options);

// Writes all of `text` to standard output, unbuffered, so no copy of what a
// command shows stays behind in a stdio buffer. False when the write fails.
[[nodiscard]] bool write_stdout(std::string_view text);

// Text from files and records as it may be shown on a terminal: control
// characters become '?', so a name cannot move the cursor or clear the screen.
[[nodiscard]] std::string printable(std::string_view text);

// The failure of a command whose output could not be written.
[[nodiscard]] Failure output_failed();

}  // namespace velmorin::cli
