/*
 * Fills the two static tables that the header declares and hands them out. `option_words` and
 * `commands` return spans over the whole arrays, and `find_command` scans the command table for an
 * exact word. Several option words map to one `Option` bit: the three encodings share `encoding`,
 * and the three key forms share `key_form`. A command's `OptionSet` therefore names only bits, and
 * every word that maps to one of those bits belongs to that command. The positional label has no
 * word here; it appears only as the `label` bit in a command's set. The order of each array is
 * also the order in which options are offered and commands are listed.
 */
#include "cli/commands.hpp"

#include "cli/add.hpp"
#include "cli/approve.hpp"
#include "cli/check.hpp"
#include "cli/delete_command.hpp"
#include "cli/generate.hpp"
#include "cli/init.hpp"
#include "cli/list.hpp"
#include "cli/prune.hpp"
#include "cli/public_key.hpp"
#include "cli/recipes_list.hpp"
#include "cli/relocate.hpp"
#include "cli/reveal.hpp"
#include "cli/totp.hpp"
#include "cli/totp_qr.hpp"
#include "cli/uses.hpp"

namespace velmorin::cli {

namespace {

// The array's declared size must be kept equal to the number of entries when a word is added. A
// `true` third field means the grammar takes the following argument as the option's value, as in
// `--version 3`. Options without a value, such as `--json`, take no argument. Because `--hex`,
// `--base64` and `--base32` all map to `encoding`, a command that uses `encoding` shows all three.
constexpr std::array<OptionWord, 19> words = {{
    {Option::version, "--version", true},
    {Option::encoding, "--hex", false},
    {Option::encoding, "--base64", false},
    {Option::encoding, "--base32", false},
    {Option::key_form, "--openssh", false},
    {Option::key_form, "--wireguard", false},
    {Option::key_form, "--age", false},
    {Option::json, "--json", false},
    {Option::issuer, "--issuer", true},
    {Option::account, "--account", true},
    {Option::light_terminal, "--light-terminal", false},
    {Option::online, "--online", false},
    {Option::from, "--from", true},
    {Option::type, "--type", true},
    {Option::format, "--format", true},
    {Option::bytes, "--bytes", true},
    {Option::uses, "--uses", true},
    {Option::days, "--days", true},
    {Option::config, "--config", true},
}};

using enum Option;

// A new command goes after the last one.
constexpr std::array<Command, 15> table = {{
    {"list",
     {json, config},
     false,
     {"list [--json] [--config <path>]",
      "Labels, versions and dates of your secrets. Never shows values."},
     VaultHandler{list}},
    {"reveal",
     {label, version, encoding, key_form, config},
     true,
     {"reveal <label> [--version N] [--hex | --base64 | --base32 | --openssh | --wireguard | "
      "--age] "
      "[--config <path>]",
      "Print a secret (default: the newest saved version, as hex)."},
     VaultHandler{reveal}},
    {"delete",
     {label, version, config},
     true,
     {"delete <label> --version N [--config <path>]",
      "Delete one version permanently, after you type the label to confirm."},
     VaultHandler{delete_secret}},
    {"totp-qr",
     {label, version, issuer, account, light_terminal, config},
     true,
     {"totp-qr <label> [--version N] [--issuer NAME] [--account NAME] [--light-terminal] "
      "[--config <path>]",
      "Show an authenticator-app QR code for a TOTP seed (create it with n = 20)."},
     VaultHandler{totp_qr}},
    {"totp",
     {label, version, config},
     true,
     {"totp <label> [--version N] [--config <path>]",
      "Print the current code of a TOTP seed and the seconds until it changes."},
     VaultHandler{totp}},
    {"prune",
     {config},
     true,
     {"prune [--config <path>]",
      "Remove records of failed operations and deleted secrets, after you type prune."},
     VaultHandler{prune}},
    {"check",
     {config, online},
     false,
     {"check [--config <path>] [--online]",
      "Diagnose the configuration, store, remote settings and journal. Never shows values."},
     LocationHandler{check}},
    {"relocate",
     {from, config},
     true,
     {"relocate --from <old directory> [--config <path>]",
      "After you moved the private directory, make the records name the configured one."},
     VaultHandler{relocate}},
    {"public-key",
     {label, version, type, format, config},
     false,
     {"public-key <label> [--version N] --type ed25519|x25519 [--format NAME] [--config <path>]",
      "Print the public key of a 32-byte secret for SSH, WireGuard or age. Needs no terminal."},
     VaultHandler{public_key}},
    {"add",
     {label, encoding, config},
     false,
     {"add <label> [--hex | --base64 | --base32] [--config <path>]",
      "Save a value you already have (1 to 255 bytes), typed twice unseen or piped in."},
     VaultHandler{add}},
    {"init",
     {config},
     false,
     {"init [--config <path>]",
      "Write the default configuration when there is none, print the MCP client entry, check "
      "it."},
     LocationHandler{init}},
    {"generate",
     {label, bytes, config},
     false,
     {"generate <label> --bytes N [--config <path>]",
      "Make a new secret of N random bytes as an agent's tool does. Never shows the value."},
     VaultHandler{generate}},
    {"recipes",
     {config},
     false,
     {"recipes [--config <path>]",
      "Your recipes file's recipes, one a line, with their approval state. Needs no terminal."},
     VaultHandler{list_recipes}},
    {"approve",
     {uses, days, config},
     true,
     {"approve <id> [--uses N] [--days N] [--config <path>]",
      "Let agents run a recipe, after you read it whole and type its id to confirm."},
     VaultHandler{approve}},
    {"uses",
     {label, config},
     false,
     {"uses [<label>] [--config <path>]",
      "The recipe runs, one a line, or only those that used <label>. Never shows values."},
     VaultHandler{list_uses}},
}};

}  // namespace

// The span views a static array, so it stays valid for the whole program. The caller never frees
// it.
std::span<const OptionWord> option_words() noexcept { return words; }

// The commands are yielded in table order, which is the order the usage text lists them in.
std::span<const Command> commands() noexcept { return table; }

// The scan is linear and compares whole words, so a prefix such as "del" finds nothing. The first
// match is returned, and because every word in the table differs, at most one entry can match.
const Command* find_command(std::string_view word) noexcept {
  for (const Command& command : table) {
    if (command.word == word) return &command;
  }
  // An unknown word gets null, and so does an empty one, since no entry has an empty word.
  return nullptr;
}

}  // namespace velmorin::cli
