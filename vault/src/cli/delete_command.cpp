#include "cli/delete_command.hpp"

#include <string>

#include "cli/confirmation.hpp"
#include "cli/terminal.hpp"

namespace velmorin::cli {

CommandResult delete_secret(const app::Vault& vault, const Options& options) {
  if (auto ok = require_terminal(CommandFault::delete_needs_terminal); !ok) return ok;
  if (auto ok = require_label(options); !ok) return ok;
  if (!options.version) {
    return std::unexpected(CommandFailure{CommandFault::delete_needs_version});
  }
  const std::string& label = *options.label;
  const std::string version = std::to_string(*options.version);

  if (!write_stdout("Delete " + label + " version " + version +
                    " permanently? Type the label to confirm: ")) {
    return std::unexpected(output_failed());
  }
  if (auto ok = confirm(label, CommandFault::delete_not_confirmed); !ok) return ok;

  // The vault takes the journal lock only now and releases it before the
  // result is shown.
  const auto removal = vault.remove(label, *options.version);
  if (!removal) return std::unexpected(removal.error());

  const std::string which = label + " version " + version;
  std::string done;
  switch (*removal) {
    case app::Removal::deleted: done.append("Deleted ").append(which).append(".\n"); break;
    case app::Removal::already_gone:
      done.append(which).append(
          " was already gone from the store; the vault's records now match.\n");
      break;
    case app::Removal::not_stored:
      // Another vault may hold a secret under the same store name; it was
      // left alone.
      done.append("Nothing of this vault's was stored under ")
          .append(which)
          .append("; the record is marked deleted.\n");
      break;
  }
  if (!write_stdout(done)) return std::unexpected(output_failed());
  return {};
}

}  // namespace velmorin::cli
