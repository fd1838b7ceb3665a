/*
 * Tests the vault executable end to end by running it as a child process and comparing exit
 * status, standard output and standard error. The cases cover the version option, help and usage
 * errors, the check finding and command dispatch. The ServerMode fixture gives server mode a pipe
 * that already holds a ping and reads back what stays unread, which shows whether a configuration
 * failure stopped the program before it read standard input. Death tests run the panic hook and
 * harden() in forked children, and core_limit_at_exit reads the core-file limit each mode leaves
 * behind from the exited child's /proc entry. The UTF-8 check used on arguments is also tested on
 * its own.
 */
#include "entry.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/commands.hpp"
#include "usage.hpp"
#include "velmorin/random_bytes/config.hpp"
#include "velmorin/sealed_core/utf8.hpp"
#include "velmorin/test_support/process.hpp"
#include "velmorin/test_support/vault_dir.hpp"
#include "velmorin/version.hpp"

namespace velmorin::entry {
namespace {

using test::ProcessOptions;
using test::ProcessResult;
using test::run_process;

// Runs the built binary with args placed after its path as argv[0]; stdin_fd is passed to
// run_process as it is.
ProcessResult vault(std::vector<std::string> args, int stdin_fd = -1) {
  args.insert(args.begin(), VELMORIN_VAULT_BIN);
  ProcessOptions options;
  options.argv = std::move(args);
  options.stdin_fd = stdin_fd;
  return run_process(options);
}

// usage_text has no trailing line feed (checked below), so the printed form adds one.
std::string usage_line() { return std::string(usage_text()) + "\n"; }

// Brackets each argument so that empty arguments and arguments with spaces stay visible in failure
// messages: {"", "a b"} becomes [][a b].
std::string show(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& a : args) text += "[" + a + "]";
  return text;
}

// --version stands alone; with anything beside it, it is a usage error like
// any other unknown form.
// In a build from a git checkout it names the commit too: one the checkout
// holds (what git describe gave at configure time, a tag before it or a
// -dirty after it taken off), so two builds of one version differ.
TEST(EntryModes, VersionOption) {
  ProcessResult r = vault({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string plain = "velmorin-vault " + std::string(velmorin::version);
  // Without a .git directory or a working git, the output must be the plain version line.
  if (!std::filesystem::exists(std::filesystem::path(VELMORIN_SOURCE_DIR) / ".git") ||
      run_process({"git", "--version"}, {}).status != 0) {
    EXPECT_EQ(r.out, plain + "\n");
  } else {
    const std::string opening = plain + " (commit ";
    ASSERT_TRUE(r.out.starts_with(opening) && r.out.ends_with(")\n")) << r.out;
    // Takes the text between the opening and the last two bytes, which are the closing parenthesis
    // and the line feed.
    std::string commit = r.out.substr(opening.size(), r.out.size() - opening.size() - 2);
    // Removes the six-byte -dirty suffix, then everything up to and including the last -g:
    // x-3-gabc1234-dirty becomes abc1234, and a bare hash is left as it is.
    if (commit.ends_with("-dirty")) commit.resize(commit.size() - 6);
    if (const auto g = commit.rfind("-g"); g != std::string::npos) commit.erase(0, g + 2);
    // Requires at least seven characters, then asks git whether the checkout holds a commit of
    // that name; cat-file -e exits 0 only if it does.
    EXPECT_GE(commit.size(), 7U) << r.out;
    const auto known =
        run_process({"git", "-C", VELMORIN_SOURCE_DIR, "cat-file", "-e", commit + "^{commit}"}, {});
    EXPECT_EQ(known.status, 0) << r.out;
  }
  // Extra arguments, a short form, a bare word and another case all get the usage error: exit
  // status 2, with usage on standard error only.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version", "x"}, {"-V"}, {"version"}, {"--VERSION"}}) {
    ProcessResult bad = vault(args);
    EXPECT_EQ(bad.status, 2) << show(args);
    EXPECT_EQ(bad.out, "") << show(args);
    EXPECT_EQ(bad.err, usage_line()) << show(args);
  }
}

// The help flag decides where the output goes: help exits 0 with usage on standard output, and
// every other case exits 2 with usage on standard error.
TEST(EntryModes, HelpAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    bool help;
  } cases[] = {
      {{}, false},
      {{"help"}, true},
      {{"-h"}, true},
      {{"--help"}, true},
      {{"help", "list", "--config", "x"}, true},
      {{"--help", "\xff"}, false},  // every argument must be UTF-8, help or not
      {{"-h", "--config"}, true},
      {{"LIST"}, false},
      {{"Help"}, false},
      {{"-help"}, false},
      {{"--CONFIG", "/x"}, false},
      {{"--config=/x"}, false},
      {{"serve"}, false},
      {{""}, false},
      {{"--config"}, false},
      {{"--config", "a.json", "b.json"}, false},
      {{"\xff"}, false},
      {{"--config", "/tmp/\xc0\x80"}, false},
      {{"list", "\xed\xa0\x80"}, false},
  };
  // The UTF-8 check comes before the help word is honoured, yet a help word wins over a malformed
  // option after it, as in -h --config.
  for (const auto& c : cases) {
    ProcessResult r = vault(c.args);
    EXPECT_EQ(r.status, c.help ? 0 : 2) << show(c.args);
    EXPECT_EQ(r.out, c.help ? usage_line() : "") << show(c.args);
    EXPECT_EQ(r.err, c.help ? "" : usage_line()) << show(c.args);
  }
}

TEST(EntryModes, UsageTextShape) {
  std::string text(usage_text());
  EXPECT_TRUE(text.starts_with("Usage:\n  velmorin-vault --config <config.json>\n"));
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 35);
  // One entry of two lines per mode and command, an empty line, the note.
  std::vector<std::string> lines;
  // Splits on every line feed; for the last piece, which has no line feed after it, find returns
  // npos, substr takes the rest and the loop ends.
  for (std::size_t at = 0;;) {
    const auto end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 36U);
  for (std::size_t i = 1; i <= 32; i += 2) {
    EXPECT_TRUE(lines[i].starts_with("  velmorin-vault ")) << lines[i];
    EXPECT_TRUE(lines[i + 1].starts_with("      ") && lines[i + 1][6] != ' ') << lines[i + 1];
  }
  EXPECT_EQ(lines[11], "  velmorin-vault totp <label> [--version N] [--config <path>]");
  EXPECT_EQ(lines[13], "  velmorin-vault prune [--config <path>]");
  EXPECT_EQ(lines[15], "  velmorin-vault check [--config <path>] [--online]");
  EXPECT_EQ(lines[17], "  velmorin-vault relocate --from <old directory> [--config <path>]");
  EXPECT_EQ(lines[19],
            "  velmorin-vault public-key <label> [--version N] --type ed25519|x25519 "
            "[--format NAME] [--config <path>]");
  EXPECT_EQ(lines[21],
            "  velmorin-vault add <label> [--hex | --base64 | --base32] [--config <path>]");
  EXPECT_EQ(lines[23], "  velmorin-vault init [--config <path>]");
  EXPECT_EQ(lines[25], "  velmorin-vault generate <label> --bytes N [--config <path>]");
  EXPECT_EQ(lines[27], "  velmorin-vault recipes [--config <path>]");
  EXPECT_EQ(lines[29], "  velmorin-vault approve <id> [--uses N] [--days N] [--config <path>]");
  EXPECT_EQ(lines[31], "  velmorin-vault uses [<label>] [--config <path>]");
  EXPECT_EQ(lines[33], "");
  EXPECT_EQ(lines[34],
            "reveal, delete, totp-qr, totp, prune, relocate and approve work only in an "
            "interactive");
  EXPECT_EQ(lines[35], "terminal. Without --config, the installer's location is used.");
}

// The whole text, byte for byte: it is put together from the command table,
// and what the owner reads must not move with it.
TEST(EntryModes, UsageTextIsExact) {
  EXPECT_EQ(
      usage_text(),
      "Usage:\n"
      "  velmorin-vault --config <config.json>\n"
      "      Run the MCP server (your MCP client starts this).\n"
      "  velmorin-vault list [--json] [--config <path>]\n"
      "      Labels, versions and dates of your secrets. Never shows values.\n"
      "  velmorin-vault reveal <label> [--version N] [--hex | --base64 | --base32 | --openssh | "
      "--wireguard | --age] [--config <path>]\n"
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
      "  velmorin-vault check [--config <path>] [--online]\n"
      "      Diagnose the configuration, store, remote settings and journal. Never shows values.\n"
      "  velmorin-vault relocate --from <old directory> [--config <path>]\n"
      "      After you moved the private directory, make the records name the configured one.\n"
      "  velmorin-vault public-key <label> [--version N] --type ed25519|x25519 [--format NAME] "
      "[--config <path>]\n"
      "      Print the public key of a 32-byte secret for SSH, WireGuard or age. Needs no "
      "terminal.\n"
      "  velmorin-vault add <label> [--hex | --base64 | --base32] [--config <path>]\n"
      "      Save a value you already have (1 to 255 bytes), typed twice unseen or piped in.\n"
      "  velmorin-vault init [--config <path>]\n"
      "      Write the default configuration when there is none, print the MCP client entry, "
      "check it.\n"
      "  velmorin-vault generate <label> --bytes N [--config <path>]\n"
      "      Make a new secret of N random bytes as an agent's tool does. Never shows the "
      "value.\n"
      "  velmorin-vault recipes [--config <path>]\n"
      "      Your recipes file's recipes, one a line, with their approval state. Needs no "
      "terminal.\n"
      "  velmorin-vault approve <id> [--uses N] [--days N] [--config <path>]\n"
      "      Let agents run a recipe, after you read it whole and type its id to confirm.\n"
      "  velmorin-vault uses [<label>] [--config <path>]\n"
      "      The recipe runs, one a line, or only those that used <label>. Never shows values.\n"
      "\n"
      "reveal, delete, totp-qr, totp, prune, relocate and approve work only in an interactive\n"
      "terminal. Without --config, the installer's location is used.");
}

// check reports a missing configuration as a finding of its own.
TEST(EntryModes, CheckReportsAMissingConfiguration) {
  // A missing file is a finding of check, not a start-up failure: status 1, the finding on
  // standard output and nothing on standard error.
  ProcessResult r = vault({"check", "--config", "/nonexistent/velmorin/config.json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "failed  configuration /nonexistent/velmorin/config.json: the file does not exist\n"
            "        fix: run the installer, or pass --config with the file's path\n");
}

TEST(EntryModes, OwnerCommandsGoToTheDispatcher) {
  // The dispatcher owns everything after the command word; whatever it
  // decides, the entry point prints no usage text of its own for these words.
  // The configuration is missing, under a scratch directory of each command's
  // own: init makes one there, which the commands after it would then find.
  for (const auto& command : cli::commands()) {
    const test::TestDir scratch;
    const std::string missing = (scratch.path() / "velmorin" / "config.json").string();
    const std::string word(command.word);
    ProcessResult r = vault({word, "--config", missing});
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << word << ": " << r.err;
    EXPECT_EQ(r.out.find("Usage:"), std::string::npos) << word << ": " << r.out;
    // check reports the missing file as a finding (above); the others stop.
    if (std::holds_alternative<cli::VaultHandler>(command.handler)) {
      EXPECT_EQ(r.status, 2) << word;
      EXPECT_EQ(r.out, "") << word;
    }
  }
  // Only the exact words: a prefix, a longer word or another case is no command.
  for (const char* word : {"relocat", "checks", "Prune", "totp-", "list "}) {
    // Each near-miss word falls through to the entry point's own usage error.
    ProcessResult r = vault({word, "--config", "/nonexistent/velmorin/config.json"});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.err, usage_line()) << word;
  }
}

class ServerMode : public ::testing::Test {
 protected:
  // Writes name into the scratch directory with the given mode and returns its full path; the mode
  // is 0600 unless a case needs other permissions.
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const auto path = dir_ / name;
    test::write_file(path, text, mode);
    return path;
  }

  // The scratch directory is the state directory, with the store in keys/.
  std::string config_text(const std::string& mode, const std::string& remote = "") {
    return test::vault_config_text(dir_.path(), dir_ / "keys", mode, remote);
  }

  // Runs server mode with a pipe holding unread bytes as standard input and
  // returns the result together with what was left in the pipe afterwards.
  std::pair<ProcessResult, std::string> serve(const std::string& path) {
    int fds[2];
    // O_CLOEXEC stops both ends from being inherited across exec.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string pending = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
    EXPECT_EQ(::write(fds[1], pending.data(), pending.size()),
              static_cast<ssize_t>(pending.size()));
    ::close(fds[1]);
    ProcessResult r = vault({"--config", path}, fds[0]);
    std::string left;
    char buffer[256];
    // Collects whatever the child did not consume; the full ping line left over means standard
    // input was never read.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
      left.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return {r, left};
  }

  const test::TestDir dir_;
};

TEST_F(ServerMode, ConfigurationFailuresStopBeforeStandardInput) {
  // A 43-character key used for the pin lists; the failing pin case uses a different key with an
  // empty digest list.
  const std::string key = "B" + std::string(42, 'A');
  const std::string pins =
      "[{\"public_key\":\"" + key + "\",\"firmware_digests\":[\"" + key + "\"]}]";
  const std::string endpoint(config::builtin_endpoint());
  // Builds the remote object of a configuration from a URL and a pin list.
  auto remote = [&](const std::string& url, const std::string& pin_list) {
    return "{\"url\":\"" + url + "\",\"api_key_env\":\"VELMORIN_API_KEY\",\"pins\":" + pin_list +
           "}";
  };
  const std::string valid = write("valid.json", config_text("local_only"));
  // The symlink names a valid file and the oversized file starts with valid text, so their refusal
  // comes from the kind or size of the file alone.
  std::filesystem::create_symlink(valid, dir_ / "link.json");
  std::filesystem::create_directory(dir_ / "dir.json");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  std::string big = config_text("local_only");
  // Pads with spaces to one byte over config::max_file_size.
  big.resize(config::max_file_size + 1, ' ');

  // Each case is a path paired with the single error code that server mode must print for it.
  struct Case {
    std::string path;
    const char* code;
  } cases[] = {
      {"missing.json", "config_unreadable"},
      {(dir_ / "missing.json").string(), "config_unreadable"},
      {"--config", "config_unreadable"},
      {(dir_ / "link.json").string(), "invalid_config"},
      {(dir_ / "dir.json").string(), "invalid_config"},
      {(dir_ / "fifo.json").string(), "invalid_config"},
      {write("big.json", big), "invalid_config"},
      {write("syntax.json", "{\"state_dir\":"), "invalid_config"},
      {write("value.json", config_text("sometimes")), "invalid_config"},
      {write("open.json", config_text("local_only"), 0620), "unsafe_config_permissions"},
      {write("no-remote.json", config_text("remote_required")), "remote_not_configured"},
      {write("url.json", config_text("remote_preferred", remote(endpoint + "/", pins))),
       "invalid_remote_url"},
      {write("pin.json", config_text("remote_required",
                                     remote(endpoint, "[{\"public_key\":\"" + std::string(43, 'A') +
                                                          "\",\"firmware_digests\":[]}]"))),
       "invalid_pin"},
  };
  // Every failure gives status 2, empty standard output, exactly one line naming the code on
  // standard error, and the ping still unread in the pipe. Relative paths such as missing.json,
  // and the word --config used as a path, are looked up as files and found missing.
  for (const auto& c : cases) {
    auto [r, left] = serve(c.path);
    EXPECT_EQ(r.status, 2) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_EQ(r.err, std::string("velmorin-vault: ") + c.code + "\n") << c.path;
    EXPECT_EQ(left, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n") << c.path;
  }
}

TEST_F(ServerMode, AnotherOwnersConfigurationIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  // Mode 0644 is accepted for the user's own file (next test), so here only the owner differs.
  const std::string path = write("other.json", config_text("local_only"), 0644);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto [r, left] = serve(path);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "velmorin-vault: unsafe_config_permissions\n");
  // At least part of the ping is still unread.
  EXPECT_FALSE(left.empty());
}

TEST_F(ServerMode, ALoadedConfigurationReachesTheServer) {
  // Creates the keys/ store directory that config_text names, with owner-only permissions.
  ASSERT_EQ(::mkdir((dir_ / "keys").c_str(), 0700), 0);
  const std::string path = write("valid.json", config_text("local_only"), 0644);
  auto [r, left] = serve(path);
  // A group- and world-readable 0644 file passes the permission check: none of the start-up codes
  // appears, and the child was not killed by a signal.
  for (const char* code : {"config_unreadable", "invalid_config", "unsafe_config_permissions",
                           "remote_not_configured", "invalid_remote_url", "invalid_pin"}) {
    EXPECT_EQ(r.err.find(code), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.signal, 0);
}

// EXPECT_EXIT runs the block in a child, and the stderr matcher requires exactly the one line, so
// the exception's message must not appear.
TEST(EntryPanic, HookWritesOneLineAndAborts) {
  // An exception escaping a thread is the typical panic: nothing of it, not
  // even its message, may reach standard error.
  EXPECT_EXIT(
      {
        install_panic_hook();
        std::thread([] { throw std::runtime_error("detail that must not be printed"); }).join();
      },
      ::testing::KilledBySignal(SIGABRT), ::testing::Eq("velmorin-vault: fatal internal error\n"));
}

TEST(EntryHardening, DisablesCoreDumpsAndMemoryDumps) {
  // Each _Exit code names the step that failed: 6 reading the limit, 3 harden reporting a problem,
  // 4 the wrong limit, 5 the process still dumpable; 0 means every check passed.
  EXPECT_EXIT(
      {
        struct rlimit before {};
        if (::getrlimit(RLIMIT_CORE, &before) != 0) std::_Exit(6);
        if (!harden().empty()) std::_Exit(3);
        struct rlimit limit {};
        // The hard limit stays 1 at most, so a recipe's program can take 1.
        const rlim_t hard = before.rlim_max == 0 ? 0 : 1;
        if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != hard)
          std::_Exit(4);
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) std::_Exit(5);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(EntryHardening, KeepsAHardCoreLimitOfZero) {
  // Unprivileged, a hard limit of 0 cannot be raised to 1: start-up still
  // succeeds and leaves it at 0.
  EXPECT_EXIT(
      {
        struct rlimit zero {};
        if (::setrlimit(RLIMIT_CORE, &zero) != 0) std::_Exit(6);
        if (!harden().empty()) std::_Exit(3);
        struct rlimit limit {};
        if (::getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0)
          std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// The core-file limit an exited child had, read from its zombie's /proc
// entry before it is reaped: "soft hard".
std::string core_limit_at_exit(const std::vector<std::string>& args) {
  // argv[0] is the binary's path; c_argv points into argv's strings, so argv must outlive the
  // spawn.
  std::vector<std::string> argv{VELMORIN_VAULT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null, so no mode can wait on a terminal or print into
  // the test output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, c_argv[0], &actions, nullptr, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A failed spawn returns text that cannot equal 0 1, so the caller's check fails.
  if (rc != 0) return "spawn failed";
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  std::string found = "no limit line";
  while (std::getline(limits, line)) {
    // The label is 18 characters long, so substr(18) leaves the soft and hard columns as the first
    // two fields; if no such line exists, the result stays no limit line.
    if (!line.starts_with("Max core file size")) continue;
    std::istringstream fields(line.substr(18));
    std::string soft, hard;
    fields >> soft >> hard;
    found = soft + " " + hard;
  }
  ::waitpid(pid, nullptr, 0);
  return found;
}

TEST(EntryHardening, EveryModeRunsWithoutCoreFiles) {
  // Give the child a non-zero limit to start from, so that a zero at its end
  // can only come from the program itself.
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &own), 0);
  // With a hard limit of 0, no child could show a limit that the program lowered.
  if (own.rlim_max == 0) GTEST_SKIP() << "core files are already disabled for the tests";
  // Raises the soft limit to the hard one, so the child starts with a non-zero soft limit.
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &own), 0);
  // Help, the bare usage error, an unknown word, a command, server mode with a missing file and a
  // non-UTF-8 argument must each end with soft 0 and hard 1.
  const std::vector<std::string> modes[] = {
      {"help"}, {}, {"LIST"}, {"list"}, {"--config", "/nonexistent/config.json"}, {"\xff"}};
  for (const auto& args : modes) EXPECT_EQ(core_limit_at_exit(args), "0 1") << show(args);
}

// The embedded NUL case is built with an explicit length, since a literal would end at the NUL,
// and it must be accepted like any other byte.
TEST(EntryUtf8, AcceptsWellFormedOnly) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"", true},
      {"list --config /tmp/a.json", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xef\xbf\xbf", true},
      {"\xf0\x90\x80\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {std::string("a\0b", 3), true},
      {"\x80", false},
      {"\xbf", false},
      {"\xc0\x80", false},
      {"\xc1\xbf", false},
      {"\xe0\x80\x80", false},
      {"\xe0\x9f\xbf", false},
      {"\xed\xa0\x80", false},
      {"\xed\xbf\xbf", false},
      {"\xf0\x80\x80\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\xe2\x82", false},
      {"\xc3", false},
      {"\xe2\x28\xa1", false},
      {"ok\xf0\x90\x80", false},
  };
  // Failures print the case through PrintToString, so non-printable bytes appear escaped.
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << ::testing::PrintToString(c.text);
}

}  // namespace
}  // namespace velmorin::entry
