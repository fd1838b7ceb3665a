#include "usage.hpp"

namespace velmorin {

std::string_view usage_text() noexcept {
  return "Usage:\n"
         "  velmorin-vault --config <config.json>\n"
         "      Run the MCP server (your MCP client starts this).\n"
         "  velmorin-vault list [--json] [--config <path>]\n"
         "      Labels, versions and dates of your secrets. Never shows values.\n"
         "  velmorin-vault reveal <label> [--version N] [--hex | --base64 | --base32] [--config <path>]\n"
         "      Print a secret (default: the newest saved version, as hex).\n"
         "  velmorin-vault delete <label> --version N [--config <path>]\n"
         "      Delete one version permanently, after you type the label to confirm.\n"
         "  velmorin-vault totp-qr <label> [--version N] [--issuer NAME] [--account NAME] "
         "[--light-terminal] [--config <path>]\n"
         "      Show an authenticator-app QR code for a TOTP seed (create it with n = 20).\n"
         "  velmorin-vault totp <label> [--version N] [--config <path>]\n"
         "      Print the current code of a TOTP seed and the seconds until it changes.\n"
         "  velmorin-vault prune [--config <path>]\n"
         "      Remove records of failed operations and deleted secrets, after you type prune.\n"
         "  velmorin-vault relocate --from <old directory> [--config <path>]\n"
         "      After you moved the private directory, make the records name the configured one.\n"
         "  velmorin-vault check [--config <path>] [--online]\n"
         "      Diagnose the configuration, store, remote settings and journal. Never shows values.\n"
         "\n"
         "reveal, delete, totp-qr, totp, prune and relocate work only in an interactive\n"
         "terminal. Without --config, the installer's location is used.";
}

}  // namespace velmorin
