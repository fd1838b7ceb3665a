// A program for the recipe launch tests: it checks what it was given and
// says only whether each check held, never what it received, so a secret
// delivered to it cannot reach the test output. Plain facts (argv, working
// directory, descriptors, limits) it prints for the test to compare.
//
//   recipe_probe [--stdin-sha256 HEX] [--fd N:HEX]... [--env-sha256 HEX]
//                [--report] [--hold-until PATH] [--orphan PIDFILE]
//                [--group-child PIDFILE] [--print-mib N] [--close-stdin]
//                [--sleep] [--crash segv|abort] [--exit N] [--check-alive PIDFILE]
//
// Options act in that order of kinds: checks, report, children, output,
// waiting, ending. Exit status 0 when every check held, 1 otherwise.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "velmorin/sealed_core/crypto.hpp"

extern char** environ;

namespace {

std::string hash_hex(const std::string& bytes) {
  return velmorin::crypto::to_hex(velmorin::crypto::sha256(bytes));
}

std::string read_all(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::string status_field(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name)) {
      const auto value = line.find_first_not_of(" \t", std::strlen(name));
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// A child that ignores SIGTERM and sleeps until killed; its pid goes to
// `pidfile` once it is running (written by the child itself).
void spawn_sleeper(const char* pidfile, bool own_session) {
  const pid_t pid = ::fork();
  if (pid != 0) {
    // Wait until the child has written its pid, so it exists before we go on.
    for (int i = 0; i < 2000; ++i) {
      struct stat st {};
      if (::stat(pidfile, &st) == 0 && st.st_size > 0) return;
      ::usleep(1000);
    }
    return;
  }
  if (own_session) ::setsid();
  std::signal(SIGTERM, SIG_IGN);
  const std::string text = std::to_string(::getpid());
  const std::string partial = std::string(pidfile) + ".partial";
  FILE* out = std::fopen(partial.c_str(), "w");
  if (out != nullptr) {
    std::fputs(text.c_str(), out);
    std::fclose(out);
    std::rename(partial.c_str(), pidfile);
  }
  for (;;) ::pause();
}

pid_t read_pid(const char* pidfile) {
  std::ifstream in(pidfile);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

}  // namespace

// Under AddressSanitizer, its runtime would lower the core limit at start-up
// and hide the one the launch gave; a plain build never calls this.
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() { return "disable_coredump=0"; }

int main(int argc, char** argv) {
  bool all_ok = true;
  auto check = [&](const std::string& name, bool ok) {
    say(name + (ok ? "=ok" : "=bad"));
    all_ok = all_ok && ok;
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  auto value_of = [&](const std::string& option) -> const char* {
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == option) return args[i + 1].c_str();
    }
    return nullptr;
  };
  auto has = [&](const std::string& option) {
    for (const auto& a : args) {
      if (a == option) return true;
    }
    return false;
  };

  if (const char* expected = value_of("--stdin-sha256")) {
    check("stdin", hash_hex(read_all(STDIN_FILENO)) == expected);
  }
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "--fd") continue;
    const std::string fd_and_hash = args[i + 1];
    const auto colon = fd_and_hash.find(':');
    const int fd = std::atoi(fd_and_hash.substr(0, colon).c_str());
    const std::string name = "fd" + std::to_string(fd);
    // Through the path the program was given, as a program reading a file
    // would; then the descriptor's own properties.
    const std::string path = "/dev/fd/" + std::to_string(fd);
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(name + "_content",
          opened >= 0 && hash_hex(read_all(opened)) == fd_and_hash.substr(colon + 1));
    if (opened >= 0) ::close(opened);
    struct stat st {};
    check(name + "_mode", ::fstat(fd, &st) == 0 && (st.st_mode & 07777) == 0400);
    const int seals = ::fcntl(fd, F_GET_SEALS);
    const int wanted = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL;
    check(name + "_sealed", seals >= 0 && (seals & wanted) == wanted);
    // Root passes every permission check; only the seals stop these.
    const int writable = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool write_refused = writable < 0 || ::write(writable, "x", 1) < 0;
    if (writable >= 0) ::close(writable);
    check(name + "_unwritable", write_refused && ::ftruncate(fd, 0) != 0 && ::write(fd, "x", 1) < 0);
  }
  if (const char* expected = value_of("--env-sha256")) {
    std::string joined;
    for (char** e = environ; *e != nullptr; ++e) joined.append(*e).push_back('\n');
    check("env", hash_hex(joined) == expected);
  }

  if (has("--report")) {
    for (int i = 0; i < argc; ++i) say("argv" + std::to_string(i) + "=" + argv[i]);
    char cwd[4096];
    say(std::string("cwd=") + (::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?"));
    std::string fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
      std::vector<int> open_fds;
      while (const struct dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != ::dirfd(dir)) open_fds.push_back(fd);
      }
      ::closedir(dir);
      std::sort(open_fds.begin(), open_fds.end());
      for (int fd : open_fds) fds += (fds.empty() ? "" : ",") + std::to_string(fd);
    }
    say("fds=" + fds);
    say("no_new_privs=" + status_field("NoNewPrivs:"));
    struct rlimit core {};
    ::getrlimit(RLIMIT_CORE, &core);
    say("core=" + std::to_string(core.rlim_cur) + " " + std::to_string(core.rlim_max));
    say("sig_ignored=" + status_field("SigIgn:"));
    say("sig_blocked=" + status_field("SigBlk:"));
    say(std::string("session_leader=") + (::getsid(0) == ::getpid() ? "yes" : "no"));
    say(std::string("group_leader=") + (::getpgid(0) == ::getpid() ? "yes" : "no"));
  }

  if (const char* pidfile = value_of("--orphan")) spawn_sleeper(pidfile, true);
  if (const char* pidfile = value_of("--group-child")) spawn_sleeper(pidfile, false);

  if (const char* mib = value_of("--print-mib")) {
    const std::string block(1 << 20, 'o');
    for (int i = 0; i < std::atoi(mib); ++i) {
      const int fd = i % 2 == 0 ? STDOUT_FILENO : STDERR_FILENO;
      std::size_t done = 0;
      while (done < block.size()) {
        const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
        if (n <= 0) return 1;
        done += static_cast<std::size_t>(n);
      }
    }
  }
  if (has("--close-stdin")) ::close(STDIN_FILENO);

  if (const char* path = value_of("--hold-until")) {
    say("holding");
    for (int i = 0; i < 20000; ++i) {
      if (::access(path, F_OK) == 0) break;
      ::usleep(1000);
    }
  }
  if (const char* pidfile = value_of("--check-alive")) {
    // Long enough for a shorter run beside this one to end first.
    ::usleep(1500 * 1000);
    const pid_t pid = read_pid(pidfile);
    check("still_alive", pid > 0 && ::kill(pid, 0) == 0);
  }
  if (has("--sleep")) {
    std::signal(SIGTERM, SIG_IGN);
    for (;;) ::pause();
  }
  if (const char* how = value_of("--crash")) {
    if (std::strcmp(how, "abort") == 0) std::abort();
    std::raise(SIGSEGV);
  }
  if (const char* code = value_of("--exit")) return std::atoi(code);
  return all_ok ? 0 : 1;
}
