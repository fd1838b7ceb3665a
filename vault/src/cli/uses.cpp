/*
 * Lists the recipe runs from the ledger in the state directory as text lines, optionally only
 * those that used a given label. line_of formats one run; list_uses reads every record, filters
 * it, and adds a closing line when nothing is shown and a count of the records it could not read.
 */
#include "cli/uses.hpp"

#include <algorithm>

#include "cli/list.hpp"
#include "cli/terminal.hpp"
#include "recipes/escaped.hpp"
#include "recipes/ledger.hpp"

namespace velmorin::cli {

namespace {

// Built by appending: g++ 12 at -O2 reports a false -Wrestrict overlap for
// `"literal" + std::string(...)` (GCC bug 105329).
std::string line_of(const recipes::RunRecord& run) {
  using recipes::escaped;
  // started_ns is in nanoseconds; dividing by 10^9 gives the whole seconds that format_utc takes.
  std::string line = format_utc(run.started_ns / 1000000000);
  line.append("  ").append(escaped(run.recipe)).append("  ");
  line.append(recipes::run_state_word(run.state));
  if (run.exit_code) line.append(" (exit ").append(std::to_string(*run.exit_code)).append(")");
  if (run.error) line.append(" (").append(escaped(*run.error)).append(")");
  if (run.duration_s) line.append(" ").append(std::to_string(*run.duration_s)).append("s");
  line.append("  ");
  // Secrets are joined by commas as label#version, with "latest" when the run recorded no version:
  // "a#3,b#latest".
  for (std::size_t i = 0; i < run.secrets.size(); ++i) {
    const auto& secret = run.secrets[i];
    if (i > 0) line.append(",");
    line.append(escaped(secret.label)).append("#");
    line.append(secret.version ? std::to_string(*secret.version) : std::string("latest"));
  }
  if (run.secrets.empty()) line.append("-");
  line.append("  client ").append(run.client ? escaped(*run.client) : std::string("-"));
  line.append("  operation_id ").append(escaped(run.operation_id)).append("\n");
  return line;
}

}  // namespace

CommandResult list_uses(const app::Vault& vault, const Options& options) {
  auto ledger = recipes::Ledger::open_existing(vault.config().state_dir);
  if (!ledger) return std::unexpected(ledger.error());
  std::string out;
  std::size_t shown = 0;
  std::size_t unreadable = 0;
  // When no ledger exists, nothing is listed and only the closing "No ..." line below is written.
  if (*ledger) {
    auto all = (*ledger)->all();
    if (!all) return std::unexpected(all.error());
    unreadable = all->unreadable;
    for (const auto& run : all->records) {
      // A run is skipped only when none of its secrets carries exactly the requested label.
      if (options.label &&
          std::none_of(run.secrets.begin(), run.secrets.end(),
                       [&](const recipes::UsedSecret& s) { return s.label == *options.label; })) {
        continue;
      }
      out += line_of(run);
      ++shown;
    }
  }
  if (shown == 0) {
    out += options.label ? "No run used " + recipes::escaped(*options.label) + ".\n"
                         : std::string("No recipe has run.\n");
  }
  if (unreadable > 0) {
    out += std::to_string(unreadable) + " ledger record(s) could not be read.\n";
  }
  if (!write_stdout(out)) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
