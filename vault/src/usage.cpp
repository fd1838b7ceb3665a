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
         "\n"
         "reveal, delete and totp-qr work only in an interactive terminal. Without --config, the\n"
         "installer's location is used.";
}

}  // namespace velmorin
