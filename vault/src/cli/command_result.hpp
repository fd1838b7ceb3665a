#pragma once
// What every owner command returns to the dispatcher: success, a vault error
// code (status 1, printed with its hint) or a command failure (status 2).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "velmorin/random_bytes/error.hpp"

namespace velmorin::cli {

// The ways an owner command fails before or around the vault's own work.
// Their sentences live in `failure_text`, the one place that words them.
enum class CommandFault {
  // Arguments (shown with the usage text).
  option_needs_value,  // subject: the option
  version_not_a_number,
  unexpected_argument,  // subject: the argument
  label_required,
  type_not_known,        // subject: the value
  format_not_known,      // subject: the value
  encoding_not_for_add,  // subject: the option
  bytes_not_in_range,
  count_not_a_number,    // subject: the option (--uses, --days)
  recipe_id_required,
  // Where the configuration is.
  no_config_location,
  // Refusals outside an interactive terminal, one per command that needs it.
  reveal_needs_terminal,
  delete_needs_terminal,
  totp_needs_terminal,
  totp_qr_needs_terminal,
  prune_needs_terminal,
  relocate_needs_terminal,
  approve_needs_terminal,
  // Typed confirmations.
  no_confirmation_read,
  delete_not_confirmed,
  prune_not_confirmed,
  relocate_not_confirmed,
  approve_not_confirmed,
  // The value `add` reads.
  no_value_read,
  value_empty,
  values_differ,
  value_not_decodable,  // subject: the encoding
  value_too_long,       // with the size
  // Command preconditions and steps.
  delete_needs_version,
  relocate_needs_from,
  relocate_needs_private_files,  // subject: the configured store's phrase
  relocate_unsafe_directory,     // subject: the configured directory
  relocate_files_not_ready,      // subject: the directory and the files that are not
  public_key_needs_type,
  generate_needs_bytes,
  format_not_for_type,  // subject: the format
  seed_too_short,       // subject: the label; with version and size
  clock_before_epoch,
  code_not_computed,
  qr_encoding_failed,
  qr_does_not_fit,  // subject: what the code needs and what the window has
  recipes_not_configured,
  recipes_file_invalid,  // subject: what is wrong with the file
  recipe_not_in_file,    // subject: the id
  program_unusable,      // subject: the program and what is wrong with it
  program_not_pinned,    // subject: the program
  output_unwritable,
};

// A command failure and the data its sentence names, where it names any.
struct CommandFailure {
  CommandFault what;
  std::string subject{};
  std::uint64_t version = 0;
  std::size_t size = 0;
  bool operator==(const CommandFailure&) const = default;
};

using CommandError = std::variant<Code, CommandFailure>;
using CommandResult = std::expected<void, CommandError>;

// The failure of a command whose output could not be written.
[[nodiscard]] CommandError output_failed();

// The sentence the owner reads for `failure` (without the program's prefix).
[[nodiscard]] std::string failure_text(const CommandFailure& failure);

// True when the usage text follows the sentence: the argument errors.
[[nodiscard]] bool shows_usage(CommandFault failure);

}  // namespace velmorin::cli
