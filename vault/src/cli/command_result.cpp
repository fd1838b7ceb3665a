/*
 * Turns a command failure into the message the owner sees, and says whether the usage text should
 * follow it. failure_text switches on the fault and splices the failure's subject, size or version
 * into fixed wording, mostly through joined. shows_usage splits the faults into argument mistakes
 * and everything else. Both switches name every fault with no default, so compilers that warn on
 * unhandled enumerators flag a new fault missing from either.
 */
#include "cli/command_result.hpp"

#include <string_view>

namespace velmorin::cli {

namespace {

// The shared end of every terminal refusal: the command's own words come first.
constexpr std::string_view terminal_only =
    ", so it runs only in an interactive terminal. Open a terminal and run it there (not "
    "through an agent's shell tool).";

// Concatenates two pieces into a new string; nested calls build three-part messages around the
// failure's subject.
std::string joined(std::string_view first, std::string_view second) {
  std::string out(first);
  out += second;
  return out;
}

}  // namespace

// Only the fault is set; subject, size and version keep the defaults of CommandFailure.
CommandError output_failed() { return CommandFailure{CommandFault::output_unwritable}; }

// Each case reads only the fields its message names; the other fields are ignored for that fault.
std::string failure_text(const CommandFailure& failure) {
  switch (failure.what) {
    // With subject --version this reads "--version needs a value".
    case CommandFault::option_needs_value: return joined(failure.subject, " needs a value");
    case CommandFault::version_not_a_number: return "--version must be a number";
    case CommandFault::unexpected_argument: return joined("unexpected argument: ", failure.subject);
    case CommandFault::label_required: return "a label is required";
    case CommandFault::type_not_known: return "--type must be ed25519 or x25519";
    case CommandFault::format_not_known:
      return "--format must be openssh, base64, hex, wireguard or age";
    case CommandFault::encoding_not_for_add:
      // The subject is the rejected encoding, placed at the end of the sentence.
      return joined("add reads a value as it is or in --hex, --base64 or --base32, not in ",
                    failure.subject);
    // The range 1 to 64 matches the one generate_needs_bytes states below.
    case CommandFault::bytes_not_in_range: return "--bytes must be a number from 1 to 64";
    case CommandFault::count_not_a_number:
      // The subject names the option that took something other than a whole number.
      return joined(failure.subject, " must be a whole number from 1");
    case CommandFault::recipe_id_required: return "a recipe id is required";
    case CommandFault::no_config_location:
      return "no --config given and no default location on this system";
    case CommandFault::reveal_needs_terminal:
      // Each terminal refusal puts the command's own clause before terminal_only, e.g. "reveal
      // prints a secret, so it runs only in an interactive terminal. Open a terminal and run it
      // there ...".
      return joined("reveal prints a secret", terminal_only);
    case CommandFault::delete_needs_terminal:
      return joined("delete deletes a secret permanently", terminal_only);
    case CommandFault::totp_needs_terminal:
      return joined("totp prints a one-time code from a secret", terminal_only);
    case CommandFault::totp_qr_needs_terminal:
      return joined("totp-qr shows a secret as a QR code", terminal_only);
    case CommandFault::prune_needs_terminal:
      return joined("prune removes journal records permanently", terminal_only);
    case CommandFault::relocate_needs_terminal:
      return joined("relocate rewrites where the vault's records say secrets are", terminal_only);
    case CommandFault::approve_needs_terminal:
      return joined("approve lets a recipe use your secrets", terminal_only);
    // The not-confirmed messages below each say what was left untouched.
    case CommandFault::no_confirmation_read: return "no confirmation read";
    case CommandFault::delete_not_confirmed: return "not confirmed; nothing was deleted";
    case CommandFault::prune_not_confirmed: return "not confirmed; nothing was removed";
    case CommandFault::relocate_not_confirmed: return "not confirmed; nothing was changed";
    case CommandFault::approve_not_confirmed: return "not confirmed; nothing was approved";
    case CommandFault::no_value_read: return "no value read; nothing was saved";
    case CommandFault::value_empty: return "the value is empty; nothing was saved";
    case CommandFault::values_differ: return "the two values differ; nothing was saved";
    case CommandFault::value_not_decodable:
      // The inner join adds the subject after "the value is not ", the outer one the closing
      // clause.
      return joined(joined("the value is not ", failure.subject), "; nothing was saved");
    case CommandFault::value_too_long:
      // With size 300 this reads "the value has 300 bytes; add takes 1 to 255 ...".
      return joined(joined("the value has ", std::to_string(failure.size)),
                    " bytes; add takes 1 to 255 (a longer value such as a PEM key is not "
                    "supported); nothing was saved");
    case CommandFault::delete_needs_version:
      return "delete needs --version N (see `velmorin-vault list`)";
    case CommandFault::relocate_needs_from:
      return "relocate needs --from <old directory>: the private directory the secrets were "
             "moved out of";
    case CommandFault::relocate_needs_private_files:
      return joined(joined("relocate points records at the configured private directory, but the "
                           "configuration names ",
                           failure.subject),
                    "; nothing was changed");
    case CommandFault::relocate_unsafe_directory:
      return joined(joined("the configured private directory ", failure.subject),
                    " is not a directory of yours closed to group and others (chmod 700 it); "
                    "nothing was changed");
    case CommandFault::relocate_files_not_ready:
      return joined(joined("not every secret file is in place as a regular file of yours closed to "
                           "group and others (chmod 600) in ",
                           failure.subject),
                    "; nothing was changed");
    case CommandFault::public_key_needs_type:
      return "public-key needs --type ed25519 or --type x25519";
    case CommandFault::generate_needs_bytes:
      return "generate needs --bytes N, from 1 to 64 (20 for a TOTP seed, 32 for a key pair)";
    case CommandFault::format_not_for_type:
      // The subject is the rejected format, followed by the formats each key type accepts.
      return joined(joined("--format ", failure.subject),
                    " does not fit the key type: ed25519 keys have openssh, base64 and hex, "
                    "x25519 keys wireguard, age and hex");
    // Built in steps because it joins three fields: subject "mail", version 2 and size 10 give
    // "mail version 2 has 10 bytes; a TOTP seed needs at least 16 (create one with n = 20)".
    case CommandFault::seed_too_short: {
      std::string text = failure.subject;
      text += " version ";
      text += std::to_string(failure.version);
      text += " has ";
      text += std::to_string(failure.size);
      text += " bytes; a TOTP seed needs at least 16 (create one with n = 20)";
      return text;
    }
    case CommandFault::clock_before_epoch: return "the system clock is before 1970";
    case CommandFault::code_not_computed: return "the code cannot be computed";
    case CommandFault::qr_encoding_failed: return "QR encoding failed";
    case CommandFault::qr_does_not_fit:
      // The subject states how much room is needed and goes right after "need ".
      return joined(joined("the QR code and its lines need ", failure.subject),
                    ", so nothing was drawn. Enlarge the window, or make the terminal's font "
                    "smaller, and run totp-qr again; or type the manual entry key above into "
                    "your authenticator app.");
    case CommandFault::recipes_not_configured:
      return "the configuration names no recipes file; add \"recipes\" with its absolute path";
    // The text is "the recipes file " followed directly by the subject, so the subject carries the
    // rest of the sentence.
    case CommandFault::recipes_file_invalid: return joined("the recipes file ", failure.subject);
    case CommandFault::recipe_not_in_file:
      return joined(joined("the recipes file has no recipe ", failure.subject),
                    " (see `velmorin-vault recipes`)");
    case CommandFault::program_unusable:
      // The subject finishes the clause about the program, before "; nothing was approved".
      return joined(joined("the program ", failure.subject), "; nothing was approved");
    case CommandFault::program_not_pinned:
      return joined(joined("the program ", failure.subject),
                    " does not have the content program_sha256 pins; nothing was approved");
    case CommandFault::output_unwritable: return "cannot write to standard output";
  }
  // Reached only for a value outside the enumerators, which yields an empty message.
  return {};
}

// True only for the faults raised while reading the arguments themselves; false for configuration,
// terminal, confirmation, input, content and output faults.
bool shows_usage(CommandFault failure) {
  switch (failure) {
    case CommandFault::option_needs_value:
    case CommandFault::version_not_a_number:
    case CommandFault::unexpected_argument:
    case CommandFault::label_required:
    case CommandFault::type_not_known:
    case CommandFault::format_not_known:
    case CommandFault::encoding_not_for_add:
    case CommandFault::bytes_not_in_range:
    case CommandFault::count_not_a_number:
    // The ten argument faults, from option_needs_value to recipe_id_required, all return true.
    case CommandFault::recipe_id_required: return true;
    // Every fault from here on returns false, including no_config_location and the terminal
    // refusals.
    case CommandFault::no_config_location:
    case CommandFault::reveal_needs_terminal:
    case CommandFault::delete_needs_terminal:
    case CommandFault::totp_needs_terminal:
    case CommandFault::totp_qr_needs_terminal:
    case CommandFault::prune_needs_terminal:
    case CommandFault::relocate_needs_terminal:
    case CommandFault::approve_needs_terminal:
    case CommandFault::approve_not_confirmed:
    case CommandFault::recipes_not_configured:
    case CommandFault::recipes_file_invalid:
    case CommandFault::recipe_not_in_file:
    case CommandFault::program_unusable:
    case CommandFault::program_not_pinned:
    case CommandFault::no_confirmation_read:
    case CommandFault::delete_not_confirmed:
    case CommandFault::prune_not_confirmed:
    case CommandFault::relocate_not_confirmed:
    case CommandFault::no_value_read:
    case CommandFault::value_empty:
    case CommandFault::values_differ:
    case CommandFault::value_not_decodable:
    case CommandFault::value_too_long:
    case CommandFault::delete_needs_version:
    case CommandFault::relocate_needs_from:
    case CommandFault::relocate_needs_private_files:
    case CommandFault::relocate_unsafe_directory:
    case CommandFault::relocate_files_not_ready:
    case CommandFault::public_key_needs_type:
    case CommandFault::generate_needs_bytes:
    case CommandFault::format_not_for_type:
    case CommandFault::seed_too_short:
    case CommandFault::clock_before_epoch:
    case CommandFault::code_not_computed:
    case CommandFault::qr_encoding_failed:
    case CommandFault::qr_does_not_fit:
    case CommandFault::output_unwritable: return false;
  }
  // For a value outside the enumerators, no usage is shown.
  return false;
}

}  // namespace velmorin::cli
