/*
 * Carries out `init`. It resolves the configuration path and probes for a Secret Service twice: in
 * this shell, and in the stripped environment an MCP client would give. It writes a default
 * configuration only when nothing is at the path, then loads whatever configuration is there to
 * describe its store. From that it builds and prints the MCP client entry, adding the session bus
 * address under "env" only when just this shell's bus answers. It then self-checks the entry by
 * running this same binary twice with the entry's environment, first through the MCP handshake and
 * then through `check`.
 */
#include "cli/init.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/check.hpp"
#include "cli/client_run.hpp"
#include "cli/command_result.hpp"
#include "cli/terminal.hpp"
#include "report.hpp"
#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/secret_service_probe.hpp"

namespace velmorin::cli {

namespace {

namespace ss = secret_service;

// The write's result is dropped, so a closed standard output never changes the exit status.
void say(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)write_stdout(line);
}

// The leading newline leaves a blank line above each heading, e.g. "==> Configuration".
void step(std::string_view title) { say(std::string("\n==> ") + std::string(title)); }

// Dumping a JSON string value gives a quoted literal with quotes, backslashes and control
// characters escaped, so a path can be pasted into hand-built JSON.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// A Secret Service is there to use, locked or not: a locked one is the
// owner's to unlock, which the self-check then says.
bool answers(const ss::ProbeResult& result) {
  return result.probe == ss::Probe::unlocked || result.probe == ss::Probe::locked ||
         result.probe == ss::Probe::no_default_collection;
}

// Makes the missing directories of `dir` with mode 0700; an existing one
// keeps its owner's choices.
bool make_private_dirs(const std::filesystem::path& dir) {
  // Rebuilds the path one component at a time; for an absolute path the first mkdir is on "/",
  // which fails with EEXIST and is passed over.
  std::filesystem::path made;
  for (const auto& part : dir) {
    made /= part;
    // EEXIST also covers a non-directory at that name; the next component's mkdir then fails,
    // leaving errno for the caller's message. An existing directory keeps its mode, since mkdir
    // never changes one.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Writes `text` to `path` with mode 0600 unless a file or link is already
// there (then it is kept, even one that appeared meanwhile). On failure
// errno says why.
enum class Written { wrote, kept, failed };
Written write_new_file(const std::filesystem::path& path, std::string_view text) {
  // The temporary name sits in the target's directory because link() below needs both names on one
  // file system; mkostemp replaces the six X's with a unique suffix and creates the file
  // exclusively.
  std::string temp = (path.parent_path() / ".config.XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Written::failed;
  // Sets 0600 explicitly instead of relying on the mode the file was created with.
  bool ok = ::fchmod(fd, 0600) == 0;
  // Partial writes resume where they stopped and EINTR retries; a write of zero bytes counts as
  // failure, so the loop cannot spin.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += static_cast<std::size_t>(n);
  }
  // The contents reach the disk before the name appears, so the configuration is never seen
  // half-written.
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  Written result = Written::failed;
  if (ok) {
    // link() never replaces an existing name, a dangling symbolic link included, so whatever
    // appeared meanwhile is kept and reported as kept; any other link error leaves failed.
    if (::link(temp.c_str(), path.c_str()) == 0) result = Written::wrote;
    else if (errno == EEXIST) result = Written::kept;
  }
  // The write or link error is saved across unlink, which removes only the temporary name; after a
  // successful link the file stays reachable at path.
  const int error = errno;
  ::unlink(temp.c_str());
  errno = error;
  return result;
}

bool is_there(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link at the path counts as there and is
  // never written through.
  return ::lstat(path.c_str(), &st) == 0;
}

std::filesystem::path own_binary() {
  std::error_code error;
  // The kernel's link to the running executable gives an absolute path for the entry; when it
  // cannot be read, only the bare program name is shown.
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path("velmorin-vault") : path;
}

// The default configuration: private state and, without a Secret Service,
// private files beside it, in the directory of the configuration itself.
std::optional<int> write_default(const std::filesystem::path& config, bool secret_service) {
  const auto data = config.parent_path();
  // The state directory is always made, the secrets directory only for the private-file store; on
  // failure errno is still the failing mkdir's.
  if (!make_private_dirs(data) || !make_private_dirs(data / "state") ||
      (!secret_service && !make_private_dirs(data / "secrets"))) {
    report("cannot make the directories of " + printable(config.string()) + " (" +
           std::strerror(errno) + ")");
    // 2 is init's exit status for a configuration that could not be written.
    return 2;
  }
  // Every path goes through json_string; the rest is fixed JSON text.
  const std::string store =
      secret_service ? R"({"backend":"linux_secret_service"})"
                     : R"({"backend":"private_file","directory":)" +
                           json_string((data / "secrets").string()) + "}";
  const std::string text = "{\n  \"state_dir\": " + json_string((data / "state").string()) +
                           ",\n  \"store\": " + store +
                           ",\n  \"label_prefix\": \"agent-\",\n  \"mode\": \"local_only\",\n"
                           "  \"tools\": [\"get_public_key\"]\n}\n";
  const Written written = write_new_file(config, text);
  // Copied at once, because say and report may change errno before the failed branch reads it.
  const int error = errno;
  switch (written) {
    case Written::wrote: say("Wrote " + printable(config.string())); return std::nullopt;
    case Written::kept:
      say("Keeping the existing configuration: " + printable(config.string()));
      return std::nullopt;
    case Written::failed:
      report("cannot write " + printable(config.string()) + " (" + std::strerror(error) + ")");
      return 2;
  }
  // Reached only for a value outside the three enumerators.
  return 2;
}

// The MCP handshake and list_secrets through this binary, started as the
// entry says.
bool handshake_passes(const std::filesystem::path& config, const std::vector<std::string>& env) {
  // Three newline-delimited JSON-RPC messages: initialize with id 1, the initialized notification,
  // then a list_secrets tool call with id 2, whose answer is the one checked below.
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"velmorin-vault-init","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_secrets","arguments":{}}})"
      "\n";
  // Runs with the arguments and environment the printed entry gives; the id-2 text and the
  // ten-second limit are handed to run_as_client.
  const auto run = run_as_client({"--config", config.string()}, client_environment(env), input,
                                 R"("id":2)", std::chrono::seconds(10));
  // Only an initialize result carries serverInfo, so its absence, or no run at all, means the
  // handshake never completed.
  if (!run || run->output.find("\"serverInfo\"") == std::string::npos) {
    say("FAILED: the server did not complete the MCP handshake.");
    say("Run it by hand to see why: " + shell_word(own_binary().string()) + " --config " +
        shell_word(config.string()) + " </dev/null");
    return false;
  }
  std::string listing;
  // Splits the output on newlines and keeps the last line mentioning "id":2; a final line without
  // a newline is read too, since end falls back to the size.
  for (std::size_t at = 0; at < run->output.size();) {
    auto end = run->output.find('\n', at);
    if (end == std::string::npos) end = run->output.size();
    const std::string_view line(run->output.data() + at, end - at);
    if (line.find(R"("id":2)") != std::string_view::npos) listing = line;
    at = end + 1;
  }
  // Plain text searches, so they match the compact form with no space after colons; an empty
  // listing fails here as well.
  if (listing.find(R"("isError":false)") == std::string::npos) {
    say("FAILED: list_secrets did not succeed. The server answered:");
    say(listing.empty() ? "(nothing)" : printable(listing));
    return false;
  }
  say("ok: handshake and list_secrets through the installed binary");
  return true;
}

}  // namespace

// The options are unused; the path arrives already resolved, or with the fault that kept it from
// being found.
int init(const std::expected<std::filesystem::path, CommandFault>& path, const Options&) {
  if (!path) {
    report(failure_text(CommandFailure{path.error()}));
    return 2;
  }
  // Made absolute because a client starts the printed entry from its own working directory.
  const std::filesystem::path config = std::filesystem::absolute(*path);

  // Where a Secret Service answers: at the per-user socket an MCP client's
  // stripped environment finds by itself, or only on this shell's bus.
  const auto here = ss::probe();
  const auto stripped = probe_stripped();
  // A missing result from the stripped probe counts as not answering.
  const bool at_user_socket = stripped && answers(*stripped);
  const bool on_this_bus = answers(here);

  step("Configuration");
  // Anything at the path, even a link, is left as it is; only a free path gets the default, with
  // the Secret Service store when either probe answered.
  if (is_there(config)) {
    say("Keeping the existing configuration: " + printable(config.string()));
  } else if (auto failed = write_default(config, at_user_socket || on_this_bus)) {
    return *failed;
  }

  // What the configuration in place uses, read back rather than remembered,
  // so a kept configuration is described as it is.
  std::vector<std::string> entry_env;
  std::string entry_bus;
  // If loading fails, neither store alternative holds and the last branch only names the file.
  const auto loaded = config::Config::load(config);
  const bool uses_secret_service =
      loaded && std::holds_alternative<config::LinuxSecretService>(loaded->store);
  const char* shell_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (uses_secret_service) {
    if (at_user_socket || on_this_bus) {
      say("Store:    linux_secret_service (a Secret Service answers on your session bus).");
    } else {
      say("Store:    linux_secret_service, but no Secret Service answers on the session bus");
      say("          right now; start your keyring before the first secret is made.");
    }
    // The per-user socket for the effective uid, e.g. uid 1000 gives unix:path=/run/user/1000/bus;
    // it stays unless replaced below and is the bus named in the final ok line.
    entry_bus = "unix:path=/run/user/" + std::to_string(::geteuid()) + "/bus";
    // The shell's address replaces it only when the per-user socket did not answer, this shell's
    // bus did, and the variable is set and non-empty; only then does the entry carry "env".
    if (!at_user_socket && on_this_bus && shell_bus != nullptr && *shell_bus != '\0') {
      entry_bus = shell_bus;
      say("          Your session bus is not at the per-user socket, and MCP clients start");
      say("          servers without its address, so the entry passes it in \"env\".");
      say("          This address is only valid while that bus runs. Once it has ended, another");
      say("          user can listen at its path; the vault refuses a bus or a Secret Service of");
      say("          another user, so saves then fail with storage_failed until you run");
      say("          `velmorin-vault init` again with your new bus (it keeps the configuration).");
      entry_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + entry_bus);
    }
  } else if (loaded && std::holds_alternative<config::PrivateFile>(loaded->store)) {
    say("Store:    private_file (one 0600 file per secret; no Secret Service answered on the "
        "session bus");
    say("          when the configuration was written).");
  } else {
    say("Store:    as set in " + printable(config.string()) + ".");
  }

  const auto binary = own_binary();
  step("MCP client entry");
  say("Add this to your MCP client's configuration (other clients' shapes are in");
  // The documentation sits two levels above the binary, e.g. /usr/local/bin/velmorin-vault leads
  // to /usr/local/share/doc/velmorin-vault/README.md.
  say((binary.parent_path().parent_path() / "share/doc/velmorin-vault/README.md").string() + "):");
  // Built by hand so the keys keep this order; only the values pass through json_string.
  std::string entry = "\n{\n  \"mcpServers\": {\n    \"velmorin-vault\": {\n      \"command\": " +
                      json_string(binary.string()) + ",\n      \"args\": [\"--config\", " +
                      json_string(config.string()) + "]";
  if (!entry_env.empty()) {
    entry += ",\n      \"env\": { \"DBUS_SESSION_BUS_ADDRESS\": " + json_string(entry_bus) + " }";
  }
  entry += "\n    }\n  }\n}";
  say(entry);

  step("Self-check (the entry above, started the way an MCP client starts it)");
  // The handshake verdict is held back until check has run, so check's diagnosis is printed even
  // after a failed handshake.
  const bool handshake_ok = handshake_passes(config, entry_env);
  // check, in the client's environment: a locked keyring or a bus the client
  // cannot reach fails here, with check's own fix, not at the first secret.
  // It runs after a failed handshake too, for its diagnosis.
  const auto checked = run_as_client({"check", "--config", config.string()},
                                     client_environment(entry_env), "", "",
                                     std::chrono::seconds(60));
  // A check failure is reported before a handshake failure; either one gives exit status 1.
  if (!checked || checked->status != 0) {
    say("FAILED: `velmorin-vault check` in the client's environment found:");
    (void)write_stdout(checked ? checked->output : "(it could not be run)\n");
    report("the self-check failed; the entry above will not work as it is");
    return 1;
  }
  if (!handshake_ok) {
    report("the self-check failed; the entry above will not work as it is");
    return 1;
  }
  say("ok: velmorin-vault check passes in the client's environment");
  if (uses_secret_service) {
    say("ok: the Secret Service answers on the bus the entry reaches (" + printable(entry_bus) +
        ")");
  }
  return 0;
}

}  // namespace velmorin::cli
