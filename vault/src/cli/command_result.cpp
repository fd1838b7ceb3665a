#include "cli/command_result.hpp"

#include <string_view>

namespace velmorin::cli {

namespace {

// The shared end of every terminal refusal: the command's own words come first.
constexpr std::string_view terminal_only =
    ", so it runs only in an interactive terminal. Open a terminal and run it there (not "
    "through an agent's shell tool).";

std::string joined(std::string_view first, std::string_view second) {
  std::string out(first);
  out += second;
  return out;
}

}  // namespace

CommandError output_failed() { return CommandFailure{Failure::output_unwritable}; }

std::string failure_text(const CommandFailure& failure) {
  switch (failure.what) {
    case Failure::option_needs_value: return joined(failure.subject, " needs a value");
    case Failure::version_not_a_number: return "--version must be a number";
    case Failure::unexpected_argument: return joined("unexpected argument: ", failure.subject);
    case Failure::label_required: return "a label is required";
    case Failure::no_config_location:
      return "no --config given and no default location on this system";
    case Failure::reveal_needs_terminal: return joined("reveal prints a secret", terminal_only);
    case Failure::delete_needs_terminal:
      return joined("delete deletes a secret permanently", terminal_only);
    case Failure::totp_needs_terminal:
      return joined("totp prints a one-time code from a secret", terminal_only);
    case Failure::totp_qr_needs_terminal:
      return joined("totp-qr shows a secret as a QR code", terminal_only);
    case Failure::prune_needs_terminal:
      return joined("prune removes journal records permanently", terminal_only);
    case Failure::relocate_needs_terminal:
      return joined("relocate rewrites where the vault's records say secrets are", terminal_only);
    case Failure::no_confirmation_read: return "no confirmation read";
    case Failure::delete_not_confirmed: return "not confirmed; nothing was deleted";
    case Failure::prune_not_confirmed: return "not confirmed; nothing was removed";
    case Failure::relocate_not_confirmed: return "not confirmed; nothing was changed";
    case Failure::delete_needs_version:
      return "delete needs --version N (see `velmorin-vault list`)";
    case Failure::relocate_needs_from:
      return "relocate needs --from <old directory>: the private directory the secrets were "
             "moved out of";
    case Failure::relocate_needs_private_files:
      return joined(joined("relocate points records at the configured private directory, but the "
                           "configuration names ",
                           failure.subject),
                    "; nothing was changed");
    case Failure::relocate_unsafe_directory:
      return joined(joined("the configured private directory ", failure.subject),
                    " is not a directory of yours closed to group and others (chmod 700 it); "
                    "nothing was changed");
    case Failure::relocate_files_not_ready:
      return joined(joined("not every secret file is in place as a regular file of yours closed to "
                           "group and others (chmod 600) in ",
                           failure.subject),
                    "; nothing was changed");
    case Failure::seed_too_short: {
      std::string text = failure.subject;
      text += " version ";
      text += std::to_string(failure.version);
      text += " has ";
      text += std::to_string(failure.size);
      text += " bytes; a TOTP seed needs at least 16 (create one with n = 20)";
      return text;
    }
    case Failure::clock_before_epoch: return "the system clock is before 1970";
    case Failure::code_not_computed: return "the code cannot be computed";
    case Failure::qr_encoding_failed: return "QR encoding failed";
    case Failure::qr_does_not_fit:
      return joined(joined("the QR code and its lines need ", failure.subject),
                    ", so nothing was drawn. Enlarge the window, or make the terminal's font "
                    "smaller, and run totp-qr again; or type the manual entry key above into "
                    "your authenticator app.");
    case Failure::output_unwritable: return "cannot write to standard output";
  }
  return {};
}

bool shows_usage(Failure failure) {
  switch (failure) {
    case Failure::option_needs_value:
    case Failure::version_not_a_number:
    case Failure::unexpected_argument:
    case Failure::label_required: return true;
    case Failure::no_config_location:
    case Failure::reveal_needs_terminal:
    case Failure::delete_needs_terminal:
    case Failure::totp_needs_terminal:
    case Failure::totp_qr_needs_terminal:
    case Failure::prune_needs_terminal:
    case Failure::relocate_needs_terminal:
    case Failure::no_confirmation_read:
    case Failure::delete_not_confirmed:
    case Failure::prune_not_confirmed:
    case Failure::relocate_not_confirmed:
    case Failure::delete_needs_version:
    case Failure::relocate_needs_from:
    case Failure::relocate_needs_private_files:
    case Failure::relocate_unsafe_directory:
    case Failure::relocate_files_not_ready:
    case Failure::seed_too_short:
    case Failure::clock_before_epoch:
    case Failure::code_not_computed:
    case Failure::qr_encoding_failed:
    case Failure::qr_does_not_fit:
    case Failure::output_unwritable: return false;
  }
  return false;
}

}  // namespace velmorin::cli
