/*
 * The check command inspects a vault's setup without reading a secret and writes one report of ok,
 * note and failed lines, each failure with its remedy. Every check appends to a shared Report, and
 * any failure clears its all_ok. Checks run in order: configuration, state directory, store,
 * remote settings, recipes file, journal, journal against store, then stray recipe state files. A
 * check runs only when the checks it rests on passed: the journal needs a readable state
 * directory, and the comparison also needs a listable store. probe_stripped reruns this program in
 * a reduced environment to see the Secret Service as an MCP client would.
 */
#include "cli/check.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <map>
#include <vector>

#include "cli/counted.hpp"
#include "cli/diagnosis.hpp"
#include "cli/store_mismatch.hpp"
#include "cli/terminal.hpp"
#include "recipes/approvals.hpp"
#include "recipes/ledger.hpp"
#include "recipes/recipes_file.hpp"
#include "recipes/state_files.hpp"
#include "velmorin/random_bytes/app.hpp"
#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/journal_view.hpp"
#include "velmorin/random_bytes/pruning.hpp"
#include "velmorin/random_bytes/record_state.hpp"
#include "velmorin/random_bytes/remote.hpp"
#include "velmorin/random_bytes/storage.hpp"

extern char** environ;

namespace velmorin::cli {

namespace {

namespace ss = secret_service;

// The report: one line per check, then an indented line with the remedy.
class Report {
 public:
  // The marks are all eight columns wide, so every line's text, remedy included, starts in one
  // column; note leaves all_ok as it is.
  void ok(std::string_view what) { line("ok      ", what); }
  void note(std::string_view what) { line("note    ", what); }
  // An empty remedy prints no second line.
  void failed(std::string_view what, std::string_view fix) {
    line("failed  ", what);
    if (!fix.empty()) line("        fix: ", fix);
    all_ok_ = false;
  }
  [[nodiscard]] bool all_ok() const { return all_ok_; }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  void line(std::string_view mark, std::string_view what) {
    text_ += mark;
    text_ += what;
    text_ += '\n';
  }
  std::string text_;
  bool all_ok_ = true;
};

// The configuration as the vault would load it; the finding otherwise.
std::optional<config::Config> check_config(Report& report, const std::filesystem::path& path) {
  // diagnose_config yields either the loaded configuration or a finding whose what and remedy go
  // straight into the report.
  auto loaded = diagnose_config(path);
  if (!loaded) {
    report.failed(loaded.error().what, loaded.error().fix);
    return std::nullopt;
  }
  report.ok(named_path("configuration", path) + " (" +
            std::string(config::backend_name(loaded->store)) + ", " +
            std::string(config::mode_name(loaded->mode)) + ")");
  // The loaded configuration is handed back so every later check reads the same one.
  return std::move(*loaded);
}

// A directory that guards secrets (diagnose_private_dir). True when it may be
// read.
bool check_private_dir(Report& report, std::string_view what, std::string_view key,
                       const std::filesystem::path& dir) {
  if (const auto finding = diagnose_private_dir(what, key, dir)) {
    report.failed(finding->what, finding->fix);
    return false;
  }
  report.ok(named_path(what, dir) + " (mode 0700, yours)");
  return true;
}

}  // namespace

ProbeText explain(const ss::ProbeResult& result) {
  // The effective uid, set beside the owner uid a probe found.
  const std::string you = std::to_string(::geteuid());
  switch (result.probe) {
    case ss::Probe::no_library:
      return {"libdbus-1.so.3 cannot be loaded", "install the libdbus-1-3 package"};
    case ss::Probe::no_bus:
      return {"no session bus is reachable",
              "run it inside a desktop login, or start a session bus (dbus-run-session)"};
    case ss::Probe::refused_address:
      // The address comes from the environment, so it passes through printable before it is shown.
      return {"the session bus address " + printable(result.address) +
                  " is not one the vault connects to: it takes only unix:path= and "
                  "unix:abstract= entries (never tcp:, autolaunch: or launchd:)",
              "set DBUS_SESSION_BUS_ADDRESS to the unix: address of your own session bus"};
    case ss::Probe::other_users_bus:
      return {"the session bus at " + printable(result.address) + " belongs to uid " +
                  std::to_string(result.owner) + ", not to you (" + you +
                  "); the vault sends it nothing",
              "that bus is not yours: the address outlived the bus it named and another user "
              "listens there now. Use a session bus of your own (log in to the desktop, or start "
              "one with dbus-run-session), set DBUS_SESSION_BUS_ADDRESS to its address and run "
              "the installer again for the MCP client entry"};
    case ss::Probe::no_provider:
      return {"nothing answers for the Secret Service on the session bus",
              "start a Secret Service provider (for example gnome-keyring-daemon "
              "--start --components=secrets)"};
    case ss::Probe::other_users_service:
      return {"the Secret Service on the session bus is served by uid " +
                  std::to_string(result.owner) + ", not by you (" + you +
                  "); the vault sends it nothing",
              "stop that provider, keep other users off your session bus, and start your own "
              "(for example gnome-keyring-daemon --start --components=secrets)"};
    case ss::Probe::no_default_collection:
      return {"the Secret Service has no default collection",
              "create a default keyring in your keyring manager"};
    case ss::Probe::locked:
      return {"the default collection is locked, and the vault never asks to unlock it",
              "unlock your keyring (log in to the desktop, or unlock it in your keyring manager)"};
    case ss::Probe::unlocked: return {"the default collection exists and is unlocked", ""};
  }
  // Reached only for a value outside the enumerators.
  return {"", ""};
}

namespace {

// Items that share an entry name: a lookup by (service, entry) then finds
// more than one, and reveal, totp and delete of that entry fail. Only the
// items' attributes are read.
void check_shared_items(Report& report) {
  // count_items gives the number of items with this service and the entry names held by more than
  // one of them.
  const std::string service(storage::service_name);
  const std::string name = "Secret Service items: ";
  const auto count = ss::count_items(service);
  if (!count) {
    report.failed(name + "the search for the items with service " + service + " failed", "");
    return;
  }
  if (count->shared.empty()) {
    report.ok(name + std::to_string(count->items) + " with service " + service +
              ", no entry name on more than one");
    return;
  }
  // One failure per shared entry name: user is the printable form for the text, and word is
  // shell_word's form for the command line.
  for (const auto& entry : count->shared) {
    const std::string user = printable(entry.user);
    const std::string word = shell_word(entry.user);
    report.failed(
        name + "entry " + user + " has " + std::to_string(entry.items) + " items with service " +
            service + "; reveal, totp and delete of it fail with storage_failed until one is left",
        "look at them with `secret-tool search --all service " + service + " username " + word +
            "`, then delete the one the vault did not make (the vault's is "
            "labelled \"" +
            service + " " + user +
            "\" and has only the attributes service and username) in your keyring "
            "manager, or with `secret-tool clear` and an attribute only that one has "
            "(with just service and username it deletes them all)");
  }
}

// This process's DBUS_SESSION_BUS_ADDRESS, or null when unset or empty.
const char* bus_from_this_shell() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An empty variable counts as unset.
  return address != nullptr && *address != '\0' ? address : nullptr;
}

// The "env" member a client entry needs to reach the bus at `address`, as it
// is written in the entry (a JSON string: quotes and backslashes escaped).
std::string env_entry_line(std::string_view address) {
  std::string line = R"("env": { "DBUS_SESSION_BUS_ADDRESS": ")";
  for (const char c : address) {
    // Only quotes and backslashes are escaped: unix:path=/tmp/a"b becomes unix:path=/tmp/a\"b
    // inside the quotes.
    if (c == '"' || c == '\\') line += '\\';
    line += c;
  }
  line += R"(" })";
  return line;
}

// True when the probe got as far as a session bus of this user, whatever it
// then found on it.
bool bus_answers(const ss::ProbeResult& result) {
  switch (result.probe) {
    case ss::Probe::no_library:
    case ss::Probe::no_bus:
    case ss::Probe::refused_address:
    case ss::Probe::other_users_bus: return false;
    case ss::Probe::no_provider:
    case ss::Probe::other_users_service:
    case ss::Probe::no_default_collection:
    case ss::Probe::locked:
    case ss::Probe::unlocked: return true;
  }
  return false;
}

// True when the Secret Service of this environment can be searched.
bool check_secret_service(Report& report) {
  // This probe runs in this process, with this process's own environment.
  const auto here = ss::probe();
  const auto text = explain(here);
  const std::string name = "Secret Service from this environment: ";
  // Only an unlocked default collection counts as reachable, and only then are the items searched
  // for shared names.
  const bool reachable = here.probe == ss::Probe::unlocked;
  if (reachable) {
    report.ok(name + text.why);
    check_shared_items(report);
  } else {
    report.failed(name + text.why, text.fix);
  }

  const std::string stripped_name =
      "Secret Service from an MCP client's environment (HOME, LOGNAME, PATH, SHELL, TERM, USER "
      "only): ";
  const auto stripped = probe_stripped();
  // A probe that could not run is reported, but the return value reflects this environment only.
  if (!stripped) {
    report.failed(stripped_name + "the probe could not be run", "");
    return reachable;
  }
  const auto stripped_text = explain(*stripped);
  if (stripped->probe == ss::Probe::unlocked) {
    report.ok(stripped_name + stripped_text.why);
  } else if (stripped->probe == ss::Probe::no_bus && bus_answers(here) && bus_from_this_shell()) {
    // Not a fault of anything check can see: the client's entry may pass the
    // address in its "env", and check cannot read a client's configuration.
    report.note(stripped_name + stripped_text.why +
                "; the bus is reachable only through this shell's DBUS_SESSION_BUS_ADDRESS, so "
                "the server's entry in your MCP client's configuration needs " +
                env_entry_line(bus_from_this_shell()));
  } else if (stripped->probe == ss::Probe::no_bus) {
    // Reached when the stripped probe found no bus and this shell either reached none itself or
    // has no address to pass on.
    report.failed(stripped_name + stripped_text.why + " (there is no /run/user/" +
                      std::to_string(::geteuid()) +
                      "/bus, and the client does not pass "
                      "DBUS_SESSION_BUS_ADDRESS)",
                  "add DBUS_SESSION_BUS_ADDRESS to the \"env\" of the server's entry in your MCP "
                  "client's configuration");
  } else {
    report.failed(stripped_name + stripped_text.why, stripped_text.fix);
  }
  return reachable;
}

// True when the store's entries can be listed.
bool check_store(Report& report, const config::Config& config) {
  // Any backend other than these two fails here and so skips the journal-against-store comparison.
  if (const auto* file = std::get_if<config::PrivateFile>(&config.store)) {
    return check_private_dir(report, "private-file directory", "store.directory", file->directory);
  }
  if (std::holds_alternative<config::LinuxSecretService>(config.store)) {
    return check_secret_service(report);
  }
  report.failed(std::string("store ") + std::string(config::backend_name(config.store)) +
                    ": cannot store secrets on this system",
                "set store.backend to linux_secret_service or private_file");
  return false;
}

void exchange_once(Report& report, const app::Vault& vault) {
  const std::string name = "remote service: ";
  // try_remote makes one exchange; on failure the code's word and the vault's hint form the line,
  // with no remedy.
  if (auto exchanged = vault.try_remote(); !exchanged) {
    const Code code = exchanged.error();
    report.failed(
        name + "one exchange failed with " + std::string(code_word(code)) + ": " + vault.hint(code),
        "");
    return;
  }
  report.ok(name + "one exchange answered by a pinned device with approved firmware");
}

void check_remote(Report& report, const config::Config& config, bool online) {
  if (config.mode == config::Mode::local_only) {
    report.ok("remote settings: not used in local_only mode");
    return;
  }
  const config::Remote& remote = *config.remote;
  std::size_t digests = 0;
  // Digests are summed over all pins: two pins with 3 and 1 digests give digests = 4.
  for (const auto& pin : remote.pins) digests += pin.firmware_digests.size();
  report.ok(std::string("remote settings: the endpoint is the built-in one; ") +
            counted(remote.pins.size(), "pin", "pins") + " with " +
            counted(digests, "firmware digest", "firmware digests") + " parse");

  const std::string name = std::string("API key variable ") + remote.api_key_env;
  const char* key = std::getenv(remote.api_key_env.c_str());
  bool key_ok = false;
  // An empty variable fails just like an unset one.
  if (key == nullptr || *key == '\0') {
    report.failed(name + ": not set in this environment",
                  "set it in the \"env\" of the server's entry in your MCP client's configuration, "
                  "and export it here to check it");
  } else if (!remote::well_formed_api_key(key)) {
    report.failed(name +
                      ": set, but not a well-formed key (velm_ and 43 characters of letters, "
                      "digits, _ and -)",
                  "copy the key again from the service's account page");
  } else {
    report.ok(name + ": set and well formed");
    key_ok = true;
  }

  // The client is created whatever the key's state, so a configuration the vault cannot build a
  // client from fails here even without --online.
  auto vault = app::Vault::create(config);
  if (!vault) {
    report.failed(std::string("remote client: ") + std::string(code_word(vault.error())), "");
    return;
  }
  if (!online) {
    report.note("remote service: not contacted (add --online to make one exchange)");
    return;
  }
  // A missing or malformed key is already one failure; this adds a second rather than contact the
  // service with it.
  if (!key_ok) {
    report.failed("remote service: not contacted, the API key is missing or malformed", "");
    return;
  }
  exchange_once(report, *vault);
}

std::string describe(const journal::Record& record) {
  return printable(record.input.label) + " version " + std::to_string(record.version) +
         ", operation_id " + printable(record.input.operation_id);
}

// The note on a file an interrupted write left; `where` names its directory
// when it is not the state directory itself.
std::string stray_temporary(std::string_view name, const std::string& where) {
  // where is empty for the state directory and " in <dir>" for the recipe state directories.
  return std::string("stray temporary file ") + printable(name) + where +
         " (left by an interrupted write; safe to remove while no vault runs)";
}

std::optional<journal::Inspection> check_journal(Report& report, const std::filesystem::path& dir) {
  auto scan = journal::inspect(dir);
  if (!scan) {
    report.failed("journal: the state directory cannot be listed",
                  std::string("chmod 700 ") + path_word(dir));
    return std::nullopt;
  }
  // Unreadable records are counted with the readable ones: 10 and 2 show as 12 against
  // max_records.
  const std::size_t count = scan->records.size() + scan->unreadable.size();
  const std::string counted = std::string("journal: ") + std::to_string(count) + " of " +
                              std::to_string(journal::max_records) + " records";
  const auto plan = journal::prune_offer(*scan).records;
  // At the limit, the remedy says how many records prune would remove; below it, the prunable
  // count is only mentioned, and only when it is not zero.
  if (count >= journal::max_records) {
    report.failed(counted + "; new secrets fail with state_capacity_reached",
                  std::string("run `velmorin-vault prune` (it can remove ") +
                      cli::counted(plan.size(), "record", "records") + ")");
  } else {
    report.ok(counted +
              (plan.empty() ? std::string()
                            : std::string(" (") + std::to_string(plan.size()) + " can be pruned)"));
  }
  if (scan->retired_unreadable) {
    // Any code other than invalid_state reads "cannot be read".
    report.failed(
        std::string("journal file ") + std::string(journal::retired_file_name) + ": " +
            (*scan->retired_unreadable == Code::invalid_state ? "not valid" : "cannot be read"),
        "restore it from a backup of the state directory (removing it would let pruned "
        "labels number their versions from 1 again); new secrets fail until then");
  }
  for (const auto& bad : scan->unreadable) {
    report.failed(std::string("journal record ") + printable(bad.file) + ": " +
                      (bad.code == Code::invalid_state ? "not a valid record" : "cannot be read"),
                  "move it out of the state directory after looking at it; list and new "
                  "secrets fail while it is there");
  }
  for (const auto& r : scan->records) {
    switch (journal::state_of(r.record)) {
      case journal::RecordState::failed:
        report.note(std::string("failed operation: ") + describe(r.record) + ", error " +
                    printable(r.record.error->text()));
        break;
      case journal::RecordState::begun:
        report.note(std::string("incomplete operation: ") + describe(r.record) +
                    " (begun and never finished; a retry with its operation_id reports "
                    "operation_interrupted_or_failed)");
        break;
      case journal::RecordState::completed:
      // Completed records are compared with the store in check_entries; deleted ones need nothing
      // here.
      case journal::RecordState::deleted: break;
    }
  }
  for (const auto& name : scan->temporary) report.note(stray_temporary(name, ""));
  // The scan is handed back so check_entries works from this very listing.
  return std::move(*scan);
}

// The recipes' approvals and runs ledger are written as the journal is,
// through temporary files renamed into place, so a crash can leave one
// there too. Their readers skip it; the owner learns of it here. A
// directory that cannot be opened is left to the recipes tools, which name
// it when they use it.
void check_recipe_state(Report& report, const std::filesystem::path& state_dir) {
  for (const std::string_view name : {recipes::approvals_dir_name, recipes::runs_dir_name}) {
    auto dir = recipes::StateDir::open_existing(state_dir, name);
    // A lookup error or an absent directory skips it, and so does a failed listing below.
    if (!dir || !*dir) continue;
    auto strays = (*dir)->names(recipes::temporary_prefix, "");
    if (!strays) continue;
    // Sorted so the report lists strays in a stable order.
    std::sort(strays->begin(), strays->end());
    for (const auto& stray : *strays) {
      report.note(stray_temporary(stray, " in " + path_word(state_dir / name)));
    }
  }
}

// How the report names one entry of the configured store.
std::string entry_phrase(const config::Store& store, const std::string& entry) {
  if (const auto* files = std::get_if<config::PrivateFile>(&store)) {
    return "its key file " + printable(storage::private_reference(files->directory, entry));
  }
  return "its Secret Service item (service " + std::string(storage::service_name) + ", username " +
         printable(entry) + ")";
}

// The first names of a list, made printable, and how many more there are.
std::string listed_names(const std::vector<std::string>& names) {
  constexpr std::size_t shown = 10;
  std::string text;
  // At most ten names: thirteen give the first ten and " and 3 more".
  for (std::size_t i = 0; i < names.size() && i < shown; ++i) {
    if (i > 0) text += ", ";
    text += printable(names[i]);
  }
  if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
  return text;
}

// The journal against the store, without reading a secret: each saved
// record's entry exists in the store its receipt names (the configured
// one), and every entry in the vault's naming has a saved record. An entry
// without one is reported but never called this vault's to remove: other
// vaults may share the directory or the keyring, with the very same names.
void check_entries(Report& report, const config::Config& config, const journal::Inspection& scan,
                   const Options& options) {
  const bool private_files = std::holds_alternative<config::PrivateFile>(config.store);
  const std::string store_name =
      private_files ? std::string("private-file directory") : std::string("Secret Service items");
  const auto stored = storage::stored_entries(config.store);
  if (!stored) {
    report.failed(store_name + ": cannot be listed to compare with the journal", "");
    return;
  }

  std::vector<std::string> ours;  // the entries of saved records in the configured store
  std::size_t missing = 0;
  std::map<std::string, std::vector<const journal::Record*>> elsewhere;  // by the store named
  std::map<std::string, const journal::Saved*> elsewhere_receipt;
  for (const auto& r : scan.records) {
    // Only completed records are expected to have an entry; begun, failed and deleted ones are
    // skipped.
    if (journal::state_of(r.record) != journal::RecordState::completed) continue;
    const journal::Saved& receipt = *r.record.receipt;
    // Records saved in a store other than the configured one are grouped by receipt_store's text,
    // for one failure per store.
    if (!app::in_store(config.store, receipt)) {
      const std::string where = receipt_store(receipt);
      elsewhere[where].push_back(&r.record);
      // emplace keeps the first receipt of each store, and that receipt supplies the remedy for
      // the whole group.
      elsewhere_receipt.emplace(where, &receipt);
      continue;
    }
    const std::string entry = storage::entry_name(r.record.input.label, r.record.version);
    ours.push_back(entry);
    // Both this search and set_difference below need stored in ascending order.
    if (std::binary_search(stored->begin(), stored->end(), entry)) continue;
    ++missing;
    // --config is repeated in the remedy so the command reaches the same vault.
    std::string fix = "velmorin-vault delete " + shell_word(r.record.input.label) + " --version " +
                      std::to_string(r.record.version);
    if (options.config) fix += " --config " + shell_word(*options.config);
    report.failed("secret " + describe(r.record) + ": " + entry_phrase(config.store, entry) +
                      " is missing, though the journal says it was saved; reveal fails with "
                      "secret_missing_from_store",
                  fix + " (marks the record deleted; the secret itself is gone)");
  }

  for (const auto& [where, records] : elsewhere) {
    std::vector<std::string> which;
    for (const journal::Record* record : records) {
      which.push_back(record->input.label + " version " + std::to_string(record->version));
    }
    const journal::Saved& receipt = *elsewhere_receipt.at(where);
    std::string fix = "put the earlier store back in the configuration";
    // Relocating is offered only when both the receipt's store and the configured one are
    // private-file directories.
    if (receipt.backend == config::Backend::private_file && private_files) {
      fix = "if you moved the files to the configured directory, run: " +
            relocate_command(receipt, options.config) + "; otherwise " + fix;
    }
    report.failed(counted(records.size(), "saved secret", "saved secrets") + " (" +
                      listed_names(which) + ") saved in " + where + "; the configuration names " +
                      configured_store(config.store) +
                      ", so reveal, totp, totp-qr and delete refuse " +
                      (records.size() == 1 ? "it" : "them") + " with store_mismatch",
                  fix);
  }

  std::sort(ours.begin(), ours.end());
  std::vector<std::string> unknown;
  // unknown gets the stored entries that no completed record in the configured store names.
  std::set_difference(stored->begin(), stored->end(), ours.begin(), ours.end(),
                      std::back_inserter(unknown));
  if (unknown.empty()) {
    // With missing entries the failures above already speak, so no ok line is added.
    if (missing == 0) {
      report.ok(store_name + ": the journal's " +
                counted(ours.size(), "saved secret", "saved secrets") +
                (ours.size() == 1 ? " is" : " are") + " there, and nothing else in its naming");
    }
    return;
  }
  const std::string entries = private_files
                                  ? counted(unknown.size(), "key file", "key files")
                                  : counted(unknown.size(), "item", "items") + " with service " +
                                        std::string(storage::service_name);
  // A note, not a failure, so unknown entries leave the exit status alone.
  report.note(store_name + ": " + entries + " without a saved record in this journal (" +
              listed_names(unknown) + "): possibly another vault's, since vaults may share " +
              (private_files ? "a directory" : "the keyring") +
              " and its names, or this vault's from a journal that was lost. Leave " +
              (unknown.size() == 1 ? "it" : "them") + " unless you know whose " +
              (unknown.size() == 1 ? "it is" : "they are"));
}

}  // namespace

std::expected<secret_service::ProbeResult, ProbeRunFailure> probe_stripped() {
  std::vector<std::string> kept;
  // Prefixes end in '=', so HOME=/a is kept while HOMEDIR=/a is not; kept owns the strings envp
  // points into.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    for (std::string_view name : {"HOME=", "LOGNAME=", "PATH=", "SHELL=", "TERM=", "USER="}) {
      if (text.starts_with(name)) kept.emplace_back(text);
    }
  }
  std::vector<char*> envp;
  for (auto& e : kept) envp.push_back(e.data());
  envp.push_back(nullptr);
  // /proc/self/exe reruns this very program with probe_argument as its only argument, and its
  // standard output is read as one probe line.
  std::string program = "/proc/self/exe";
  std::string word(probe_argument);
  std::array<char*, 3> argv{program.data(), word.data(), nullptr};

  int out[2];
  // Close-on-exec keeps the read end out of the child; the dup2 copy on standard output survives
  // exec, and standard input and standard error are /dev/null.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(ProbeRunFailure::not_started);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The write end was closed just above, whether or not the spawn worked, so read sees end of file
  // once the child exits.
  if (spawned != 0) {
    ::close(out[0]);
    return std::unexpected(ProbeRunFailure::not_started);
  }
  std::string answer;
  char buffer[64];
  for (;;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on to end of file so the child never blocks on a full pipe, but appending stops
    // once 8192 bytes are held.
    if (answer.size() < 8192) answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A non-zero exit or a death by signal counts as no answer, whatever was read.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(ProbeRunFailure::no_answer);
  }
  // One trailing line feed is dropped before the line is parsed.
  if (!answer.empty() && answer.back() == '\n') answer.pop_back();
  // A line read_probe_line cannot parse also counts as no answer.
  auto probe = secret_service::read_probe_line(answer);
  if (!probe) return std::unexpected(ProbeRunFailure::no_answer);
  return std::move(*probe);
}

namespace {

// The recipes file, when the configuration names one: read and checked as
// the tools read it at every call, so its cause is named here.
void check_recipes(Report& report, const config::Config& config) {
  // Without a recipes file the report has no line for it.
  if (!config.recipes) return;
  const std::string name = "recipes file " + path_word(*config.recipes);
  auto file = recipes::load_recipes(*config.recipes);
  if (!file) {
    report.failed(name + ": " + file.error().detail,
                  "mend the file; the recipes tools answer recipes_invalid until it reads");
    return;
  }
  const std::size_t count = file->recipes.size();
  report.ok(name + ": " + std::to_string(count) + (count == 1 ? " recipe" : " recipes"));
}

}  // namespace

// Exit status: 0 when nothing failed, 1 when a check failed, 2 when the report could not be
// written. A missing configuration location is itself a failed check, and every other check is
// then skipped.
int check(const std::expected<std::filesystem::path, CommandFault>& path, const Options& options) {
  Report report;
  if (!path) {
    report.failed(std::string("configuration: ") + failure_text(CommandFailure{path.error()}),
                  "pass --config with the configuration file's path");
  } else if (auto config = check_config(report, *path)) {
    const bool state_ok =
        check_private_dir(report, "state directory", "state_dir", config->state_dir);
    const bool store_ok = check_store(report, *config);
    check_remote(report, *config, options.online);
    check_recipes(report, *config);
    if (state_ok) {
      const auto scan = check_journal(report, config->state_dir);
      if (scan && store_ok) check_entries(report, *config, *scan, options);
      // Stray recipe state files are looked for even when the journal could not be scanned,
      // provided the state directory passed.
      check_recipe_state(report, config->state_dir);
    }
  }
  if (!write_stdout(report.text())) return 2;
  return report.all_ok() ? 0 : 1;
}

}  // namespace velmorin::cli
