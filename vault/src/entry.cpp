#include "entry.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "cli/check.hpp"
#include "cli/commands.hpp"
#include "cli/dispatch.hpp"
#include "mcp/startup.hpp"
#include "report.hpp"
#include "usage.hpp"
#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/posix_file.hpp"
#include "velmorin/random_bytes/secret_service_probe.hpp"
#include "velmorin/sealed_core/utf8.hpp"
#include "velmorin/build_commit.hpp"
#include "velmorin/version.hpp"

namespace velmorin::entry {

namespace {

// Standard output without stdio buffering: one write per line.
void write_line(std::string_view a, std::string_view b = {}) {
  std::string line;
  line.reserve(a.size() + b.size() + 1);
  line.append(a).append(b).push_back('\n');
  (void)posix::write_all(STDOUT_FILENO, line);
}

[[noreturn]] void on_panic() noexcept {
  // No message, location or backtrace: whatever failed may have held secrets.
  // A plain write of a fixed text: nothing that allocates or locks may run here.
  (void)posix::write_all(STDERR_FILENO, "velmorin-vault: fatal internal error\n");
  std::abort();
}

int usage_error() {
  std::string text(usage_text());
  text += '\n';
  (void)posix::write_all(STDERR_FILENO, text);
  return 2;
}

int serve(const char* path) {
  auto config = config::Config::load(path);
  if (!config) {
    // Standard input is left unread: the client sees the process end.
    report(code_word(config.error()));
    return 2;
  }
  return mcp::server_startup(std::move(*config));
}

}  // namespace

void install_panic_hook() noexcept { std::set_terminate(on_panic); }

std::string_view harden() noexcept {
  // A soft limit of 0 writes no core; a hard limit of 1 (or 0 when it was 0
  // already) lets a recipe's program raise its own to 1, the value that also
  // stops a piped core pattern. The vault itself stays non-dumpable.
  struct rlimit core {};
  if (::getrlimit(RLIMIT_CORE, &core) != 0) return "cannot disable core dumps";
  core.rlim_cur = 0;
  if (core.rlim_max == RLIM_INFINITY || core.rlim_max > 1) core.rlim_max = 1;
  if (::setrlimit(RLIMIT_CORE, &core) != 0) return "cannot disable core dumps";
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return "cannot disable process memory dumps";
  return {};
}

int run(int argc, const char* const* argv) {
  // Before anything looks at the arguments: a crash from here on leaves no
  // core file, and no other process of this user can read our memory.
  if (auto failure = harden(); !failure.empty()) {
    report(failure);
    return 2;
  }
  // A client that goes away makes writes fail with EPIPE instead of killing us.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!is_utf8(arg)) return usage_error();
    args.push_back(arg);
  }
  if (args.empty()) return usage_error();

  const std::string_view first = args[0];
  if (first == "-h" || first == "--help" || first == "help") {
    write_line(usage_text());
    return 0;
  }
  if (first == "--version" && args.size() == 1) {
    if (velmorin::build_commit.empty()) {
      write_line("velmorin-vault ", velmorin::version);
    } else {
      write_line("velmorin-vault ", std::string(velmorin::version) + " (commit " +
                                        std::string(velmorin::build_commit) + ")");
    }
    return 0;
  }
  if (const auto* command = cli::find_command(first)) {
    return cli::run(*command, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  if (first == "--config" && args.size() == 2) return serve(argv[2]);
  // check's probe of the Secret Service in a stripped environment; not in the
  // usage text.
  if (first == cli::probe_argument && args.size() == 1) {
    write_line(secret_service::probe_line(secret_service::probe()));
    return 0;
  }
  return usage_error();
}

}  // namespace velmorin::entry
