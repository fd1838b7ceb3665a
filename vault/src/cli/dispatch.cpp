#include "cli/dispatch.hpp"

#include <string>
#include <variant>

#include "cli/options.hpp"
#include "cli/remedy.hpp"
#include "cli/store_mismatch.hpp"
#include "report.hpp"
#include "usage.hpp"
#include "velmorin/random_bytes/app.hpp"
#include "velmorin/random_bytes/config.hpp"

namespace velmorin::cli {

namespace {

// The edge where a command failure becomes text: its sentence, and the usage
// text after the argument errors.
int report_failure(const CommandFailure& failure) {
  const std::string message = failure_text(failure);
  if (shows_usage(failure.what)) {
    std::string usage = "\n";
    usage += usage_text();
    usage += '\n';
    report(message, usage);
  } else {
    report(message);
  }
  return 2;
}

// A vault error code with the hint of what to do about it, then the owner's
// line with the cause and the fix. A refusal over the record's store says
// which stores differ on the lines after it.
int report_code(const app::Vault& vault, const FailureContext& context, Code code) {
  std::string message(code_word(code));
  message += ": ";
  message += vault.hint(code);
  report(message, code == Code::store_mismatch ? store_mismatch_lines(vault, context.options)
                                               : command_remedy(vault, code, context));
  return 1;
}

}  // namespace

int run(const Command& command, std::vector<std::string> args) {
  // Argument errors are reported before any file is opened.
  auto options = parse(args);
  if (!options) return report_failure(options.error());

  const auto path = config_location(*options);
  // A command that diagnoses the configuration reports a missing or refused
  // one as a finding of its own.
  if (const auto* handler = std::get_if<LocationHandler>(&command.handler)) {
    return (*handler)(path, *options);
  }
  if (!path) return report_failure(CommandFailure{path.error()});

  const FailureContext context{command.word, *path, *options};
  const auto construction_failed = [&](Code code) {
    std::string message(code_word(code));
    message += " (";
    message += path->string();
    message += ')';
    report(message, construction_remedy(code, context));
    return 2;
  };
  auto config = config::Config::load(*path);
  if (!config) return construction_failed(config.error());
  auto vault = app::Vault::create(std::move(*config));
  if (!vault) return construction_failed(vault.error());

  const auto outcome = std::get<VaultHandler>(command.handler)(*vault, *options);
  if (outcome) return 0;
  if (const auto* code = std::get_if<Code>(&outcome.error())) {
    return report_code(*vault, context, *code);
  }
  return report_failure(std::get<CommandFailure>(outcome.error()));
}

}  // namespace velmorin::cli
