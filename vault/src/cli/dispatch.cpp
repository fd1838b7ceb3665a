#include "cli/dispatch.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "cli/check.hpp"
#include "cli/delete_command.hpp"
#include "cli/list.hpp"
#include "cli/options.hpp"
#include "cli/prune.hpp"
#include "cli/reveal.hpp"
#include "cli/totp.hpp"
#include "cli/totp_qr.hpp"
#include "usage.hpp"
#include "velmorin/random_bytes/app.hpp"
#include "velmorin/random_bytes/config.hpp"

namespace velmorin::cli {

namespace {

constexpr std::string_view prefix = "velmorin-vault: ";

// Standard error carries no secret, but is written unbuffered all the same
// so each failure leaves as one write, in order with standard output.
void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int report_message(std::string_view message, bool with_usage) {
  std::string text(prefix);
  text += message;
  text += '\n';
  if (with_usage) {
    text += '\n';
    text += usage_text();
    text += '\n';
  }
  write_stderr(text);
  return 2;
}

Outcome dispatch(std::string_view command, const app::Vault& vault, const Options& options) {
  if (command == "list") return list(vault, options);
  if (command == "reveal") return reveal(vault, options);
  if (command == "delete") return delete_secret(vault, options);
  if (command == "totp") return totp(vault, options);
  if (command == "prune") return prune(vault, options);
  return totp_qr(vault, options);
}

}  // namespace

int run(std::string_view command, std::vector<std::string> args) {
  // Argument errors are reported before any file is opened.
  auto options = parse(args);
  if (!options) return report_message(options.error(), true);

  const auto path = config_location(*options);
  // check reports a missing or refused configuration as one of its findings.
  if (command == "check") return check(path, *options);
  if (!path) return report_message("no --config given and no default location on this system", false);

  const auto construction_failed = [&](Code code) {
    return report_message(std::string(code_word(code)) + " (" + path->string() + ")", false);
  };
  auto config = config::Config::load(*path);
  if (!config) return construction_failed(config.error());
  auto vault = app::Vault::create(std::move(*config));
  if (!vault) return construction_failed(vault.error());

  const auto outcome = dispatch(command, *vault, *options);
  if (outcome) return 0;
  if (const auto* code = std::get_if<Code>(&outcome.error())) {
    write_stderr(std::string(prefix) + std::string(code_word(*code)) + ": " + vault->hint(*code) +
                 "\n");
    return 1;
  }
  const auto& message = std::get<Message>(outcome.error());
  return report_message(message.text, message.usage);
}

}  // namespace velmorin::cli
