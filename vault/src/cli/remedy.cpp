/*
 * Turns a failed owner command's error code into one report line saying what is wrong and, when
 * known, how to fix it. command_remedy switches on the code in command_finding, and most codes go
 * to a helper that looks again at the vault's state directory, journal, store or environment.
 * Every look at the journal goes through journal::inspect without taking its lock, so a server
 * holding the lock does not stop the report. A helper that cannot read what it needs returns
 * nullopt, and line_of turns that into an empty string, so the owner gets no remedy rather than a
 * wrong one. construction_remedy handles failures from before a vault exists, starting from the
 * configuration file.
 */
#include "cli/remedy.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <variant>
#include <vector>

#include "cli/check.hpp"
#include "cli/counted.hpp"
#include "cli/diagnosis.hpp"
#include "cli/terminal.hpp"
#include "report.hpp"
#include "velmorin/random_bytes/journal_view.hpp"
#include "velmorin/random_bytes/key_types.hpp"
#include "velmorin/random_bytes/pruning.hpp"
#include "velmorin/random_bytes/record_state.hpp"
#include "velmorin/random_bytes/remote.hpp"
#include "velmorin/random_bytes/retired_labels.hpp"
#include "velmorin/random_bytes/storage.hpp"

namespace velmorin::cli {

namespace {

namespace ss = secret_service;

// Formats one finding as report_prefix, then what is wrong, then "; fix: " and the fix only when a
// fix is given, ending with a newline.
std::string line_of(const Finding& finding) {
  std::string line(report_prefix);
  line += finding.what;
  if (!finding.fix.empty()) line += "; fix: " + finding.fix;
  line += '\n';
  return line;
}

// An absent finding becomes an empty string, which is how codes with no remedy produce no output.
std::string line_of(const std::optional<Finding>& finding) {
  return finding ? line_of(*finding) : std::string();
}

// A command of this vault the owner can paste: the same --config as the
// failed one, when it had one.
std::string own_command(const FailureContext& context, const std::string& words) {
  // The suggested command repeats the failed command's --config, shell-quoted, so pasting it acts
  // on the same vault rather than the default configuration.
  std::string command = "velmorin-vault " + words;
  if (context.options.config) command += " --config " + shell_word(*context.options.config);
  return command;
}

std::string which(const std::string& label, std::uint64_t version) {
  return printable(label) + " version " + std::to_string(version);
}

// The label and version the failed command asked for, as the owner typed
// them ("agent-x version 3", or "agent-x" for the newest).
std::string asked(const Options& options) {
  // A command without a label gives an empty name here, as when the failure came before any label
  // was read.
  const std::string label = printable(options.label.value_or(""));
  return options.version ? which(label, *options.version) : label;
}

bool saved(const journal::Record& record) {
  return journal::state_of(record) == journal::RecordState::completed;
}

// "1, 2 and 4": the saved versions of the label, read from the journal
// without its lock (a server may hold it now); nullopt when it cannot be read.
std::optional<std::string> saved_versions(const app::Vault& vault, std::string_view label) {
  // A journal that cannot be inspected gives nullopt, which other_versions turns into a pointer to
  // the list command instead of a wrong version list.
  const auto scan = journal::inspect(vault.config().state_dir);
  if (!scan) return std::nullopt;
  std::vector<std::string> versions;
  for (const auto& r : scan->records) {  // by label, then version
    if (r.record.input.label == label && saved(r.record)) {
      versions.push_back(std::to_string(r.record.version));
    }
  }
  std::string text;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    // Joins with commas and a final "and": for versions 1, 2 and 4, i=1 adds ", " and i=2 (the
    // last) adds " and ", giving "1, 2 and 4"; one version gives "1", none gives "".
    if (i > 0) text += i + 1 == versions.size() ? " and " : ", ";
    text += versions[i];
  }
  return text;
}

// Where to go from a version that cannot be used: the label's saved ones.
std::string other_versions(const app::Vault& vault, const FailureContext& context) {
  const std::string& label = context.options.label.value_or("");
  const auto versions = saved_versions(vault, label);
  // When the journal could not be read, the owner is sent to the list command rather than told a
  // version list that might be wrong.
  if (!versions) return "`" + own_command(context, "list") + "` shows the saved versions";
  if (versions->empty()) {
    return "no version of " + printable(label) + " is saved; `" + own_command(context, "list") +
           "` shows what there is";
  }
  // A joined list has a space only when it holds more than one version, so the absence of one
  // picks the singular wording, e.g. "the saved version of agent-x is 3".
  const bool one = versions->find(' ') == std::string::npos;
  return std::string(one ? "the saved version of " : "the saved versions of ") + printable(label) +
         (one ? " is " : " are ") + *versions + " (add --version N)";
}

// The record the command asked for, read from the journal without its lock:
// exactly the version given, else the newest saved one, as the vault picks.
std::optional<journal::Record> record_asked(const app::Vault& vault, const Options& options) {
  // Without a label there is nothing to look up, so label-less failures get no record-specific
  // finding.
  if (!options.label) return std::nullopt;
  auto scan = journal::inspect(vault.config().state_dir);
  if (!scan) return std::nullopt;
  const journal::Record* found = nullptr;
  for (const auto& r : scan->records) {
    if (r.record.input.label != *options.label) continue;
    // With --version, the record of exactly that version is taken whatever its state; without it,
    // only saved records count and the highest version wins, e.g. saved versions 1 and 4 with an
    // unfinished 5 give 4.
    if (options.version
            ? r.record.version == *options.version
            : saved(r.record) && (found == nullptr || r.record.version > found->version)) {
      found = &r.record;
    }
  }
  if (found == nullptr) return std::nullopt;
  // found points into scan, which ends with this function, so the record is copied out into the
  // optional.
  return *found;
}

std::optional<Finding> state_finding(const app::Vault& vault) {
  return diagnose_private_dir("state directory", "state_dir", vault.config().state_dir);
}

// The journal's lock file must be a regular file; anything else at its name
// makes the state directory unsafe.
std::optional<Finding> lock_file_finding(const std::filesystem::path& state_dir) {
  const auto lock = state_dir / ".lock";
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the lock's name is reported; a name that
  // cannot be examined, or a regular file, gives no finding.
  if (::lstat(lock.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  return Finding{
      "lock file " + printable(lock.string()) +
          ": is not a regular file (a link, a directory or another kind of file)",
      "remove it while no vault runs (rm " + path_word(lock) + "); the vault makes a new one"};
}

std::optional<Finding> invalid_state_finding(const std::filesystem::path& state_dir) {
  const auto scan = journal::inspect(state_dir);
  if (!scan) return std::nullopt;
  // Only the first unreadable record file is named, and its code separates an invalid record from
  // one that could not be read.
  if (!scan->unreadable.empty()) {
    const auto& bad = scan->unreadable.front();
    return Finding{"journal record " + printable((state_dir / bad.file).string()) + ": " +
                       (bad.code == Code::invalid_state ? "not a valid record" : "cannot be read"),
                   "move it out of the state directory after looking at it"};
  }
  // The retired-labels file is treated as worse than a bad record: the fix is a restore, because
  // removing it would let pruned labels start their versions again from 1.
  if (scan->retired_unreadable) {
    return Finding{"journal file " + printable((state_dir / journal::retired_file_name).string()) +
                       ": not valid",
                   "restore it from a backup of the state directory (removing it would let "
                   "pruned labels number their versions from 1 again)"};
  }
  // When neither a record nor the retired-labels file is at fault, the remaining cause named is
  // the key-types file or a failed write.
  return Finding{
      "journal file " + printable((state_dir / journal::key_types_file_name).string()) +
          ": not valid, or a record cannot be written",
      "restore key-types.json from a backup of the state directory; `velmorin-vault check` "
      "lists the records"};
}

std::optional<Finding> capacity_finding(const app::Vault& vault, const FailureContext& context) {
  const auto scan = journal::inspect(vault.config().state_dir);
  if (!scan) return std::nullopt;
  // The remedy states how many records a prune would actually remove now, using the same
  // prune_offer the prune command uses.
  const auto plan = journal::prune_offer(*scan).records;
  return Finding{"journal " + printable(vault.config().state_dir.string()) + ": holds " +
                     counted(scan->records.size() + scan->unreadable.size(), "record", "records") +
                     " of " + std::to_string(journal::max_records) +
                     ", or a label has used up its versions",
                 "run `" + own_command(context, "prune") + "` (it can remove " +
                     counted(plan.size(), "record", "records") + ")"};
}

// What is at a saved secret's key file, when its directory is sound.
std::optional<Finding> key_file_finding(const config::PrivateFile& files,
                                        const journal::Record& record) {
  const auto dir = storage::PrivateDirectory::open(files.directory);
  // A directory that does not open gives no finding here, because store_finding already reported
  // any directory problem through diagnose_private_dir.
  if (!dir) return std::nullopt;
  const auto entry = storage::entry_name(record.input.label, record.version);
  const std::string file = storage::private_reference(files.directory, entry);
  const std::string name = "key file " + printable(file);
  const std::string word = shell_word(file);
  // The key file is judged through the opened directory, with the same states relocate uses to
  // decide whether a file is ready.
  switch (dir->inspect(entry)) {
    case storage::FileState::secret: {
      std::error_code error;
      const auto size = std::filesystem::file_size(std::filesystem::path(file), error);
      // A readable size that differs from the record's byte count n means another file is in the
      // secret's place; when the size matches or cannot be read, the fault is in reading the file.
      if (!error && size != record.input.n) {
        return Finding{name + ": holds " + counted(size, "byte", "bytes") +
                           ", but its record says " + std::to_string(record.input.n),
                       "put the secret's own file back from a backup"};
      }
      return Finding{name + ": is in place, yours and private, but could not be read",
                     "check the file system it is on (a disk error?)"};
    }
    // A missing file gives no finding here, so store_finding falls back to its general line about
    // the directory.
    case storage::FileState::missing: return std::nullopt;
    case storage::FileState::not_a_file:
      return Finding{name + ": is not a regular file (a link, a directory or another kind of file)",
                     "move it away and put the secret's file back from a backup"};
    case storage::FileState::not_owned:
      // The chown fix names the effective user id of this process, the user the vault checks files
      // against.
      return Finding{name + ": is owned by another user",
                     "chown " + std::to_string(::geteuid()) + " " + word + " (as root)"};
    case storage::FileState::not_private:
      return Finding{name + ": is open to group or others", "chmod 600 " + word};
    case storage::FileState::unreadable:
      return Finding{name + ": its status cannot be read",
                     "make " + path_word(files.directory) + " readable for you (chmod 700)"};
  }
  return std::nullopt;
}

// Why the configured store refused to save, read or delete.
std::optional<Finding> store_finding(const app::Vault& vault, const FailureContext& context) {
  const config::Store& store = vault.config().store;
  // Only add and generate count as saving; delete is named as such, and every other command as a
  // read.
  const bool saves = context.command == "add" || context.command == "generate";
  const std::string action = saves ? "save" : context.command == "delete" ? "delete" : "read";
  if (const auto* files = std::get_if<config::PrivateFile>(&store)) {
    // A problem with the directory itself is reported before any individual key file is examined.
    if (auto finding =
            diagnose_private_dir("private-file directory", "store.directory", files->directory)) {
      return finding;
    }
    if (!saves) {
      // Reads and deletes concern an existing record, so its key file is examined only when the
      // asked record exists and carries a receipt.
      if (const auto record = record_asked(vault, context.options); record && record->receipt) {
        if (auto finding = key_file_finding(*files, *record)) return finding;
      }
    }
    // Reached when the directory and any key file look sound, so the cause left to name is the
    // file system.
    return Finding{named_path("private-file directory", files->directory) + ": is sound, but the " +
                       action + " in it failed",
                   "check the file system it is on (full, read-only, a disk error?)"};
  }
  if (std::holds_alternative<config::LinuxSecretService>(store)) {
    const auto probe = ss::probe();
    // Any probe result other than unlocked is explained first; a locked keyring gets its own
    // opening words.
    if (probe.probe != ss::Probe::unlocked) {
      const auto text = explain(probe);
      const std::string why = probe.probe == ss::Probe::locked
                                  ? "the keyring is locked: " + text.why
                                  : "the Secret Service: " + text.why;
      return Finding{why, text.fix};
    }
    // Shared usernames are looked for only for reads and deletes with a label, since only then is
    // there one item the vault must choose.
    if (!saves && context.options.label) {
      const auto record = record_asked(vault, context.options);
      const auto count = ss::count_items(storage::service_name);
      if (record && count) {
        const auto entry = storage::entry_name(record->input.label, record->version);
        // More than one item under the vault's service name and this record's username means the
        // vault cannot pick its own, so the owner is sent to check to resolve it.
        for (const auto& shared : count->shared) {
          if (shared.user != entry) continue;
          return Finding{
              "the Secret Service holds " + std::to_string(shared.items) + " items with service " +
                  std::string(storage::service_name) + " and username " + printable(entry) +
                  ", and the vault cannot tell which is its own",
              "`" + own_command(context, "check") +
                  "` says how to look at them and remove the one the vault did not make"};
        }
      }
    }
    // With the keyring unlocked and no shared item found, no specific cause is known, so the owner
    // is sent to check and then asked to retry.
    return Finding{"the Secret Service's default collection is unlocked, but the " + action +
                       " of the item failed",
                   "run `" + own_command(context, "check") + "`, then the command again"};
  }
  // Any other backend reaches this line, which names it and the configuration file and suggests
  // one of the two backends handled above.
  return Finding{"store.backend " + std::string(config::backend_name(store)) + " in " +
                     printable(context.config_path.string()) +
                     ": cannot store secrets on this system",
                 "set store.backend to linux_secret_service or private_file"};
}

std::optional<Finding> missing_finding(const app::Vault& vault, const FailureContext& context) {
  const auto record = record_asked(vault, context.options);
  // Without a record to name there is no specific file or item to point at, so no finding is
  // given.
  if (!record) return std::nullopt;
  const config::Store& store = vault.config().store;
  const auto entry = storage::entry_name(record->input.label, record->version);
  std::string where;
  if (const auto* files = std::get_if<config::PrivateFile>(&store)) {
    where = "its key file " + printable(storage::private_reference(files->directory, entry));
  } else {
    where = "its Secret Service item (service " + std::string(storage::service_name) +
            ", username " + printable(entry) + ")";
  }
  // The suggested delete names the exact version, so it marks only the record whose value is gone.
  return Finding{which(record->input.label, record->version) + ": " + where +
                     " is missing, though the journal says it was saved",
                 own_command(context, "delete " + shell_word(record->input.label) + " --version " +
                                          std::to_string(record->version)) +
                     " (marks the record deleted; the secret itself is gone)"};
}

std::optional<Finding> unfinished_finding(const app::Vault& vault, const FailureContext& context) {
  const auto record = record_asked(vault, context.options);
  if (!record) return std::nullopt;
  // A recorded error means the operation failed; no error means it began and never finished, for
  // example when the process stopped partway.
  const std::string what = record->error
                               ? "its operation failed with " + printable(record->error->text())
                               : "its operation was begun and never finished";
  return Finding{which(record->input.label, record->version) + " was never saved: " + what +
                     ", so there is no value to use",
                 other_versions(vault, context)};
}

std::optional<Finding> remote_key_finding(const app::Vault& vault) {
  const std::string name(vault.config().api_key_env());
  const char* key = std::getenv(name.c_str());
  // An unset variable and an empty one get the same finding, since neither holds a key.
  if (key == nullptr || *key == '\0') {
    return Finding{"API key variable " + name + ": not set in this environment",
                   "export " + name +
                       "=velm_... in this shell (and set it in the \"env\" of "
                       "the server's entry in your MCP client's configuration)"};
  }
  // A key in the variable that has the wrong form is reported before any network cause is
  // considered.
  if (!remote::well_formed_api_key(key)) {
    return Finding{"API key variable " + name +
                       ": set, but not a well-formed key (velm_ and 43 characters of letters, "
                       "digits, _ and -)",
                   "copy the key again from the service's account page"};
  }
  // A well-formed key in place leaves the HTTPS client as the cause named.
  return Finding{"the HTTPS client of the remote modes cannot be built",
                 "install the libcurl4 package, or set mode to local_only in the configuration"};
}

std::optional<Finding> label_finding(const app::Vault& vault, const FailureContext& context) {
  const std::string& prefix = vault.config().label_prefix;
  return Finding{"label_prefix in " + printable(context.config_path.string()) + " is \"" +
                     printable(prefix) +
                     "\": every label starts with it and has 1 to 64 letters, digits, _ or -",
                 "choose a label such as " + printable(prefix) + "example"};
}

std::optional<Finding> command_finding(const app::Vault& vault, Code code,
                                       const FailureContext& context) {
  const config::Config& config = vault.config();
  const std::string state = printable(config.state_dir.string());
  // Each case either builds its finding directly or hands off to a helper that looks at the vault
  // again; codes with nothing to offer fall out of the switch to nullopt.
  switch (code) {
    case Code::state_directory_unavailable: return state_finding(vault);
    // The directory's own state is judged first; only a sound directory leads on to the lock file.
    case Code::unsafe_state_directory: {
      if (auto finding = state_finding(vault)) return finding;
      return lock_file_finding(config.state_dir);
    }
    // When the directory checks out, the failure is put down to the file system beneath it.
    case Code::state_unavailable: {
      if (auto finding = state_finding(vault)) return finding;
      return Finding{"state directory " + state + ": reading or writing in it failed",
                     "check the file system it is on (full, read-only, a disk error?)"};
    }
    case Code::invalid_state: return invalid_state_finding(config.state_dir);
    case Code::state_capacity_reached: return capacity_finding(vault, context);
    case Code::vault_busy:
      return Finding{"another vault process holds the journal's lock in " + state +
                         " (an agent's call in progress, or another owner command)",
                     "run the command again once it is done"};
    case Code::storage_failed: return store_finding(vault, context);
    case Code::secret_missing_from_store: return missing_finding(vault, context);
    // asked() names the version the owner typed, or just the label when no --version was given.
    case Code::secret_not_found:
      return Finding{"the journal in " + state + " has no saved " + asked(context.options),
                     other_versions(vault, context)};
    case Code::secret_deleted:
      return Finding{asked(context.options) +
                         " was deleted with `velmorin-vault delete`, and its value with it",
                     other_versions(vault, context)};
    case Code::operation_interrupted_or_failed: return unfinished_finding(vault, context);
    case Code::unsuitable_secret:
      return Finding{
          asked(context.options) + " is not 32 bytes long, and a key pair needs 32",
          "make one with `" +
              own_command(context, "generate " + shell_word(context.options.label.value_or("")) +
                                       " --bytes 32") +
              "`"};
    case Code::key_type_mismatch: {
      // reveal's key forms imply the type they ask for; public-key names it.
      const bool asked_ed25519 = context.options.type
                                     ? *context.options.type == "ed25519"
                                     : context.options.encoding == Encoding::openssh;
      // The finding names the type the secret already has, the opposite of what was asked: reveal
      // --encoding wireguard asks for x25519, so the label is reported as serving as an ed25519
      // key.
      const std::string other = asked_ed25519 ? "x25519" : "ed25519";
      return Finding{
          asked(context.options) + " already serves as an " + other + " key (" +
              printable((config.state_dir / journal::key_types_file_name).string()) +
              " records it)",
          "use it as " + other + ", or make a new 32-byte version with `" +
              own_command(context, "generate " + shell_word(context.options.label.value_or("")) +
                                       " --bytes 32") +
              "` for the other"};
    }
    // Both label errors get the same explanation of the prefix and the allowed characters, with an
    // example label built from the configured prefix.
    case Code::invalid_label:
    case Code::label_prefix_mismatch: return label_finding(vault, context);
    case Code::entropy_unavailable:
      return Finding{"the kernel's random generator (getrandom) failed; nothing was saved",
                     "look at the system's log (journalctl -k), then run the command again"};
    // The secret may exist without a completed record, so the owner is sent to check, which
    // compares the store with the journal, rather than told to retry.
    case Code::completion_ambiguous:
      return Finding{
          "the secret may have been saved, but the journal in " + state + " could not record it",
          "run `" + own_command(context, "check") + "`: it compares the store with the journal"};
    case Code::remote_configuration_error: return remote_key_finding(vault);
    case Code::remote_timeout:
    case Code::remote_unavailable:
    case Code::remote_transport_failed:
      return Finding{"the remote service could not be reached; nothing was saved",
                     "try again later (`" + own_command(context, "check --online") +
                         "` makes one exchange), or set mode to local_only"};
    case Code::remote_authentication_failed:
      return Finding{"the remote service refused the API key in " +
                         std::string(config.api_key_env()) +
                         ", or its sealed answer did not open; nothing was saved",
                     "copy the key again from the service's account page"};
    // All three point at the pins in the configuration, and the fix says not to retry until they
    // match.
    case Code::untrusted_device:
    case Code::invalid_remote_response:
    case Code::unapproved_firmware_metadata:
      return Finding{"the remote service's answer did not match remote.pins in " +
                         printable(context.config_path.string()) + "; nothing was saved",
                     "compare the pins with the service's published device keys and firmware "
                     "digests; do not retry until they match"};
    case Code::recipes_invalid: {
      const std::string file =
          config.recipes ? printable(config.recipes->string()) : std::string("the recipes file");
      return Finding{file + " does not read or does not pass its checks",
                     "run `" + own_command(context, "check") + "`: it names the cause"};
    }
    case Code::recipe_not_found:
      return Finding{"the recipes file has no recipe with this id",
                     "`" + own_command(context, "recipes") + "` lists the ids"};
    case Code::recipe_not_approved:
    case Code::recipe_approval_stale:
    case Code::recipe_lease_ended:
      return Finding{"the recipe has no approval that is current and unspent",
                     "read it and approve it with `" + own_command(context, "approve <id>") + "`"};
    // The refusal's own lines say which stores differ (store_mismatch.hpp);
    // the rest are an agent's malformed calls, which no owner command makes.
    case Code::store_mismatch:
    case Code::invalid_size:
    case Code::invalid_operation_id:
    case Code::operation_conflict:
    case Code::operation_policy_conflict:
    case Code::invalid_request:
    case Code::config_unreadable:
    case Code::invalid_config:
    case Code::unsafe_config_permissions:
    case Code::invalid_remote_url:
    case Code::remote_not_configured:
    // These codes fall through to nullopt, so the owner sees no remedy line for them.
    case Code::invalid_pin: break;
  }
  return std::nullopt;
}

}  // namespace

std::string construction_remedy(Code code, const FailureContext& context) {
  auto loaded = diagnose_config(context.config_path);
  // A configuration that does not load gives its own finding from diagnose_config, whatever the
  // code was.
  if (!loaded) return line_of(loaded.error());
  // The file loads now: what failed was building the vault's remote client.
  if (code == Code::remote_configuration_error) {
    // This finding is the same as remote_key_finding's last case, but it names the configuration
    // file to edit, because here no vault was built to read the key variable from.
    return line_of(Finding{"the HTTPS client of the remote modes cannot be built",
                           "install the libcurl4 package, or set mode to local_only in " +
                               printable(context.config_path.string())});
  }
  // A loadable configuration and any other code give no remedy line.
  return {};
}

// Called after the vault exists; the optional finding goes through line_of, so a code with no
// remedy returns an empty string.
std::string command_remedy(const app::Vault& vault, Code code, const FailureContext& context) {
  return line_of(command_finding(vault, code, context));
}

}  // namespace velmorin::cli
