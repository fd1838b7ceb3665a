#include "recipes/launch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace velmorin::recipes {

namespace {

using Clock = std::chrono::steady_clock;

// How far the child got before it failed; sent to the parent with errno over
// a pipe that closes on a successful exec.
enum class ChildStage : int { resources = 1, hardening, cwd, exec };
struct ChildReport {
  int stage = 0;
  int error = 0;
};

// Everything the child needs, prepared before the child is made: the child
// shares this process's memory until it execs (vfork), so it may only make
// system calls and write to what the plan gives it as scratch (no allocation,
// no locks, no state of the parent's).
struct ChildPlan {
  pid_t parent = 0;
  // sources[i] becomes descriptor i: 0, 1, 2, the memory files from 3, and for
  // a script the program last.
  const int* sources = nullptr;
  int* copies = nullptr;  // scratch, as many as sources
  int count = 0;
  int program_fd = -1;  // the parent's descriptor of the checked file
  int exec_target = -1; // a script's kept descriptor, or -1
  int report_fd = -1;
  int cwd_fd = -1;  // the working directory, opened by the parent
  char* const* argv = nullptr;
  char* const* envp = nullptr;
};

[[noreturn]] void child_fail(int report_fd, ChildStage stage) noexcept {
  const ChildReport report{static_cast<int>(stage), errno};
  (void)!::write(report_fd, &report, sizeof report);
  ::_exit(127);
}

void close_from(int first) noexcept {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  const rlim_t last = files.rlim_cur == RLIM_INFINITY ? 65536 : files.rlim_cur;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void child_main(const ChildPlan& plan) noexcept {
  int report = plan.report_fd;
  if (::setsid() < 0) child_fail(report, ChildStage::hardening);
  // Ignored signals and the blocked mask survive exec; the program starts
  // with the defaults, as it would from a shell. Caught signals go back to
  // the default too, before the mask (all blocked by the parent) is lifted:
  // a handler of the parent's must never run in a child that shares its
  // memory.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_DFL) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      (void)::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Should the vault die, the program dies with it instead of running on
  // unwatched. The check after it closes the race with a parent that died
  // before the request was made.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(report, ChildStage::hardening);
  if (::getppid() != plan.parent) ::_exit(127);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) child_fail(report, ChildStage::hardening);
  // A limit of 1 byte, not 0: with a piped core pattern the kernel ignores a
  // limit of 0 and hands the core to the handler, but treats 1 as "no core";
  // a file pattern writes nothing below a page either way.
  const struct rlimit core = {1, 1};
  if (::setrlimit(RLIMIT_CORE, &core) != 0) child_fail(report, ChildStage::hardening);
  // Before the descriptors are placed, which may reuse its number.
  if (::fchdir(plan.cwd_fd) != 0) child_fail(report, ChildStage::cwd);

  // Every source is first copied above all targets, so that placing one
  // cannot overwrite another still to be placed.
  const int keep_report = plan.count;
  const int keep_program = plan.count + 1;
  const int high = plan.count + 2;
  for (int i = 0; i < plan.count; ++i) {
    plan.copies[i] = ::fcntl(plan.sources[i], F_DUPFD_CLOEXEC, high);
    if (plan.copies[i] < 0) child_fail(report, ChildStage::resources);
  }
  const int report_copy = ::fcntl(report, F_DUPFD_CLOEXEC, high);
  if (report_copy < 0) child_fail(report, ChildStage::resources);
  report = report_copy;
  const int program_copy = ::fcntl(plan.program_fd, F_DUPFD_CLOEXEC, high);
  if (program_copy < 0) child_fail(report, ChildStage::resources);
  // dup2 leaves the targets without close-on-exec: they are what the
  // program receives.
  for (int i = 0; i < plan.count; ++i) {
    if (::dup2(plan.copies[i], i) < 0) child_fail(report, ChildStage::resources);
  }
  if (::dup3(report_copy, keep_report, O_CLOEXEC) < 0) child_fail(report, ChildStage::resources);
  report = keep_report;
  if (::dup3(program_copy, keep_program, O_CLOEXEC) < 0) {
    child_fail(report, ChildStage::resources);
  }
  // Everything else this process had open, whoever opened it, is closed;
  // the two kept above close on exec.
  close_from(high);

  // A script's interpreter opens /dev/fd/N, so its descriptor must outlive
  // the exec; a binary runs from a descriptor that closes with it.
  const int exec_fd = plan.exec_target >= 0 ? plan.exec_target : keep_program;
  ::execveat(exec_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  child_fail(report, ChildStage::exec);
}

// Makes the child as vfork does: no copy of this process's page tables (a
// millisecond for a fork, then copy-on-write faults, then the exec tearing the
// copy down again) and no fork handlers. The calling thread waits until the child has
// exec'd or exited; signals stay blocked on it meanwhile, so the child starts
// with them blocked and sets their handlers to the defaults before it takes
// any. Kept to a frame of its own so that nothing of the caller's lives across
// the return that happens twice.
[[gnu::noinline]] pid_t start_child(const ChildPlan& plan) noexcept {
  sigset_t all;
  sigset_t old;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::vfork();
  if (pid == 0) child_main(plan);
  const int error = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = error;
  return pid;
}

// One line of /proc/<pid>/stat, the fields the stray rule needs.
struct ProcEntry {
  pid_t pid = 0;
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  unsigned long long start = 0;  // clock ticks since boot
};

std::optional<ProcEntry> read_stat(pid_t pid) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  posix::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char text[1024];
  const long n = posix::read_up_to(
      fd.get(), std::span(reinterpret_cast<std::uint8_t*>(text), sizeof text - 1));
  if (n <= 0) return std::nullopt;
  text[n] = '\0';
  // The command name may hold anything, ')' included; the fields follow its
  // last ')'.
  const char* close = std::strrchr(text, ')');
  if (close == nullptr) return std::nullopt;
  ProcEntry entry;
  entry.pid = pid;
  int ppid = 0;
  int pgrp = 0;
  int session = 0;
  // state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime
  if (std::sscanf(close + 1,
                  " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                  &entry.state, &ppid, &pgrp, &session, &entry.start) != 5) {
    return std::nullopt;
  }
  entry.ppid = ppid;
  entry.pgrp = pgrp;
  entry.session = session;
  return entry;
}

// A number from a /proc/sys file, or -1.
long read_number(const char* path) {
  posix::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  char text[32];
  const long n = posix::read_up_to(
      fd.get(), std::span(reinterpret_cast<std::uint8_t*>(text), sizeof text - 1));
  if (n <= 0) return -1;
  text[n] = '\0';
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return end == text ? -1 : value;
}

long pid_limit() {
  static const long limit = read_number("/proc/sys/kernel/pid_max");
  return limit;
}

// The pids handed out since a run's program was forked. Pids are given out
// in increasing order, wrapping at pid_max, so a descendant of the program
// has a pid in the window after the program's own; the stray scan reads the
// /proc entries of those alone (reading every process's entry cost 8 to 30
// ms on a loaded machine of 200 processes). The kernel's last pid is sampled
// at least every second, so a window that wraps more than half-way round is
// noticed and widened to every pid; so is a kernel that does not tell.
class PidWindow {
 public:
  explicit PidWindow(pid_t leader) noexcept : leader_(leader), seen_(leader) {}

  void sample() {
    const long max = pid_limit();
    const long last = read_number("/proc/sys/kernel/ns_last_pid");
    if (max <= 0 || last < 0 || last >= max) {
      whole_ = true;
      return;
    }
    allocated_ += (last - seen_ + max) % max;
    seen_ = last;
    if (allocated_ >= max / 2) whole_ = true;
  }

  // No pid handed out since the program's own: nothing to look for.
  [[nodiscard]] bool empty() const noexcept { return !whole_ && allocated_ == 0; }

  [[nodiscard]] bool contains(pid_t pid) const noexcept {
    if (whole_) return true;
    const long max = pid_limit();
    const long distance = ((pid - leader_) % max + max) % max;
    return distance > 0 && distance <= allocated_;
  }

 private:
  long leader_;
  long seen_;
  long allocated_ = 0;
  bool whole_ = false;
};

std::vector<ProcEntry> children_of(pid_t parent, const PidWindow& window) {
  std::vector<ProcEntry> found;
  if (window.empty()) return found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const struct dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0') continue;
    if (!window.contains(static_cast<pid_t>(pid))) continue;
    auto stat = read_stat(static_cast<pid_t>(pid));
    if (stat && stat->ppid == parent) found.push_back(*stat);
  }
  ::closedir(dir);
  return found;
}

// The programs of the runs in progress in this process. Forks happen under
// its lock, as do the stray scans and every kill and reap of a stray, so a
// scan never mistakes a program just forked for a stray, and a stray's pid
// cannot be reused between its scan and its kill.
struct RunningPrograms {
  struct Entry {
    pid_t leader = 0;
    unsigned long long start = 0;
  };
  std::mutex mutex;
  std::vector<Entry> entries;
};

RunningPrograms& running() {
  static RunningPrograms programs;
  return programs;
}

// Kills and reaps what is left of the run whose program was `leader` (already
// reaped): its process group, and the children of this process (a subreaper)
// that are strays. See the rule in the header. Only children forked after
// the program are looked at: a stray left here for a run still in progress
// started after that run's program, so it lies in that run's window.
void end_remains(pid_t leader, PidWindow& window) {
  const pid_t self = ::getpid();
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    // No member of the group can fork after this: a task with SIGKILL
    // pending never returns to user space. Success means members remain;
    // once the last of them is reaped the group is gone.
    bool busy = ::kill(-leader, SIGKILL) == 0;
    {
      auto& programs = running();
      std::lock_guard lock(programs.mutex);
      unsigned long long earliest_other = ~0ULL;
      for (const auto& e : programs.entries) {
        if (e.leader != leader) earliest_other = std::min(earliest_other, e.start);
      }
      const bool others = earliest_other != ~0ULL;
      window.sample();
      for (const ProcEntry& child : children_of(self, window)) {
        const bool another_program =
            std::any_of(programs.entries.begin(), programs.entries.end(),
                        [&](const auto& e) { return e.leader == child.pid; });
        if (another_program) continue;
        if (child.state == 'Z' || child.state == 'X') {
          (void)::waitpid(child.pid, nullptr, WNOHANG);
          busy = true;
          continue;
        }
        const bool in_another_run =
            std::any_of(programs.entries.begin(), programs.entries.end(), [&](const auto& e) {
              return e.leader != leader && (child.pgrp == e.leader || child.session == e.leader);
            });
        if (in_another_run) continue;
        const bool ours = child.pgrp == leader || child.session == leader;
        if (ours || !others || child.start < earliest_other) {
          (void)::kill(child.pid, SIGKILL);
          busy = true;
        }
      }
    }
    if (!busy || Clock::now() >= give_up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// SIGPIPE is held back on this thread while it feeds standard input, so a
// program that closes its input early gives EPIPE, not a signal to the whole
// process (whether or not the process ignores it). One raised here is taken
// back before the mask is restored.
class SigpipeHeld {
 public:
  SigpipeHeld() noexcept {
    ::sigemptyset(&set_);
    ::sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    ::sigemptyset(&pending);
    was_pending_ = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;
  ~SigpipeHeld() {
    if (raised_ && !was_pending_) {
      const struct timespec zero {};
      (void)::sigtimedwait(&set_, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() noexcept { raised_ = true; }

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

bool set_nonblocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

struct Pipe {
  posix::UniqueFd read;
  posix::UniqueFd write;
  bool open() noexcept {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = posix::UniqueFd(fds[0]);
    write = posix::UniqueFd(fds[1]);
    return true;
  }
};

// A sealed, read-only memory file holding `contents`: mode 0400 first (some
// programs refuse a key file others could read), then sealed so neither the
// program nor anything it starts can change or grow it.
posix::UniqueFd sealed_file(std::span<const std::uint8_t> contents) noexcept {
  posix::UniqueFd fd(::memfd_create("velmorin-recipe", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid()) return fd;
  if (!posix::write_all(fd.get(), contents) || ::fchmod(fd.get(), 0400) != 0 ||
      ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) !=
          0 ||
      ::lseek(fd.get(), 0, SEEK_SET) != 0) {
    fd.reset();
  }
  return fd;
}

// The program's output: read as it comes and passed on or dropped.
class Drain {
 public:
  Drain(std::function<void(Stream, std::span<const std::uint8_t>)>& sink) : sink_(sink) {}

  // One read from `fd`; false once the stream has ended (or failed).
  bool read_once(Stream stream, int fd) {
    const ssize_t n = ::read(fd, chunk_.data(), chunk_.size());
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    if (n == 0) return false;
    if (sink_) {
      // The sink is the caller's; an exception from it ends the passing on,
      // not the run, which still needs its program waited for.
      try {
        sink_(stream, std::span<const std::uint8_t>(chunk_.data(), static_cast<std::size_t>(n)));
      } catch (...) {
        sink_ = nullptr;
      }
    }
    return true;
  }

  // What is already in the pipe once the writers are gone, bounded so a
  // writer that is still alive cannot keep this going.
  void rest(Stream stream, posix::UniqueFd& fd) {
    if (!fd.valid()) return;
    for (int i = 0; i < 16; ++i) {
      const ssize_t n = ::read(fd.get(), chunk_.data(), chunk_.size());
      if (n <= 0) break;
      if (sink_) {
        try {
          sink_(stream,
                std::span<const std::uint8_t>(chunk_.data(), static_cast<std::size_t>(n)));
        } catch (...) {
          sink_ = nullptr;
        }
      }
    }
    fd.reset();
  }

 private:
  std::function<void(Stream, std::span<const std::uint8_t>)>& sink_;
  SecretBuffer chunk_{65536};  // may hold whatever the program printed
};

LaunchFault fault_of(ChildStage stage) noexcept {
  switch (stage) {
    case ChildStage::cwd:
      return LaunchFault::cwd_failed;
    case ChildStage::exec:
      return LaunchFault::exec_failed;
    case ChildStage::hardening:
      return LaunchFault::hardening_failed;
    case ChildStage::resources:
      break;
  }
  return LaunchFault::resources;
}

}  // namespace

std::expected<Outcome, LaunchFault> run(Launch launch) {
  if (launch.program == nullptr || !launch.program->fd.valid()) {
    return std::unexpected(LaunchFault::resources);
  }
  // Without a hard core limit of at least 1 the child cannot take 1 (unless
  // privileged, and even then this process asked for none): refused before
  // anything is made.
  struct rlimit core {};
  if (::getrlimit(RLIMIT_CORE, &core) != 0 || core.rlim_max < 1) {
    return std::unexpected(LaunchFault::hardening_failed);
  }
  SigpipeHeld sigpipe;

  // The memory files, written and sealed; their contents are wiped at once.
  std::vector<posix::UniqueFd> files;
  for (auto& contents : launch.fd_files) {
    files.push_back(sealed_file(contents.span()));
    contents.clear();
    if (!files.back().valid()) return std::unexpected(LaunchFault::resources);
  }

  Pipe input;
  posix::UniqueFd null_input;
  if (launch.stdin_bytes) {
    if (!input.open() || !set_nonblocking(input.write.get())) {
      return std::unexpected(LaunchFault::resources);
    }
  } else {
    null_input = posix::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_input.valid()) return std::unexpected(LaunchFault::resources);
  }
  Pipe out;
  Pipe err;
  Pipe report;
  if (!out.open() || !err.open() || !report.open() || !set_nonblocking(out.read.get()) ||
      !set_nonblocking(err.read.get())) {
    return std::unexpected(LaunchFault::resources);
  }

  // Opened here, not entered by path in the child: a directory that hangs
  // (a dead network mount) then holds this run alone, not the lock below.
  posix::UniqueFd cwd(::open(launch.cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cwd.valid()) return std::unexpected(LaunchFault::cwd_failed);

  // argv, with each memory file at the descriptor it will have in the child.
  const int first_file = 3;
  std::vector<std::string> arg_text;
  arg_text.reserve(launch.args.size() + 1);
  arg_text.push_back(launch.argv0);
  for (const auto& arg : launch.args) {
    if (const auto* text = std::get_if<std::string>(&arg)) {
      arg_text.push_back(*text);
    } else {
      const std::size_t index = std::get<FdPath>(arg).index;
      if (index >= files.size()) return std::unexpected(LaunchFault::resources);
      arg_text.push_back("/dev/fd/" + std::to_string(first_file + index));
    }
  }
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : launch.env) {
    entry.push_back(0);
    envp.push_back(reinterpret_cast<char*>(entry.data()));
  }
  envp.push_back(nullptr);

  std::vector<int> sources{launch.stdin_bytes ? input.read.get() : null_input.get(),
                           out.write.get(), err.write.get()};
  for (const auto& f : files) sources.push_back(f.get());
  int exec_target = -1;
  if (launch.program->script) {
    exec_target = static_cast<int>(sources.size());
    sources.push_back(launch.program->fd.get());
  }
  std::vector<int> copies(sources.size());
  ChildPlan plan;
  plan.parent = ::getpid();
  plan.sources = sources.data();
  plan.copies = copies.data();
  plan.count = static_cast<int>(sources.size());
  plan.program_fd = launch.program->fd.get();
  plan.exec_target = exec_target;
  plan.report_fd = report.write.get();
  plan.cwd_fd = cwd.get();
  plan.argv = argv.data();
  plan.envp = envp.data();

  Clock::time_point started;
  pid_t pid = -1;
  {
    auto& programs = running();
    std::lock_guard lock(programs.mutex);
    started = Clock::now();
    pid = start_child(plan);
    if (pid > 0) {
      const auto stat = read_stat(pid);
      programs.entries.push_back({pid, stat ? stat->start : 0});
    }
  }
  // The child has its own copies now.
  for (auto& entry : launch.env) entry.clear();
  input.read.reset();
  null_input.reset();
  out.write.reset();
  err.write.reset();
  report.write.reset();
  files.clear();
  cwd.reset();
  if (pid < 0) return std::unexpected(LaunchFault::resources);

  auto forget = [pid] {
    auto& programs = running();
    std::lock_guard lock(programs.mutex);
    std::erase_if(programs.entries, [pid](const auto& e) { return e.leader == pid; });
  };
  int status = 0;

  ChildReport failure;
  ssize_t got = 0;
  do {
    got = ::read(report.read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  report.read.reset();
  if (got == static_cast<ssize_t>(sizeof failure)) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget();
    if (launch.stdin_bytes) launch.stdin_bytes->clear();
    return std::unexpected(fault_of(static_cast<ChildStage>(failure.stage)));
  }

  // Woken when the program ends; without pidfds, the loop looks every 10 ms.
  // (Called directly: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.)
  posix::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  Drain drain(launch.on_output);
  std::size_t fed = 0;
  if (launch.stdin_bytes && launch.stdin_bytes->empty()) input.write.reset();
  const auto deadline = started + launch.timeout;
  bool timed_out = false;
  bool broken = false;
  PidWindow window(pid);
  for (;;) {
    window.sample();
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    wait = std::min<long long>(wait, pidfd.valid() ? 1000 : 10);
    struct pollfd polled[4];
    int count = 0;
    int at_out = -1;
    int at_err = -1;
    int at_in = -1;
    if (out.read.valid()) {
      at_out = count;
      polled[count++] = {out.read.get(), POLLIN, 0};
    }
    if (err.read.valid()) {
      at_err = count;
      polled[count++] = {err.read.get(), POLLIN, 0};
    }
    if (input.write.valid()) {
      at_in = count;
      polled[count++] = {input.write.get(), POLLOUT, 0};
    }
    if (pidfd.valid()) polled[count++] = {pidfd.get(), POLLIN, 0};
    const int ready = ::poll(polled, static_cast<nfds_t>(count), static_cast<int>(wait));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // The program is not left running unwatched: it ends as at a timeout.
      broken = true;
      break;
    }
    if (at_out >= 0 && polled[at_out].revents != 0 && !drain.read_once(Stream::out, out.read.get())) {
      out.read.reset();
    }
    if (at_err >= 0 && polled[at_err].revents != 0 && !drain.read_once(Stream::err, err.read.get())) {
      err.read.reset();
    }
    if (at_in >= 0 && polled[at_in].revents != 0) {
      const auto bytes = launch.stdin_bytes->span();
      const std::size_t piece = std::min<std::size_t>(bytes.size() - fed, 65536);
      const ssize_t n = ::write(input.write.get(), bytes.data() + fed, piece);
      if (n > 0) fed += static_cast<std::size_t>(n);
      if (n < 0 && errno == EPIPE) sigpipe.raised();
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || fed == bytes.size()) {
        input.write.reset();
        launch.stdin_bytes->clear();
      }
    }
  }
  input.write.reset();
  if (launch.stdin_bytes) launch.stdin_bytes->clear();

  // The group is killed while the program's zombie still holds its number,
  // so the signal cannot reach a new group that reused it.
  if (timed_out || broken) (void)::kill(-pid, SIGKILL);
  siginfo_t ended{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  const auto duration = Clock::now() - started;
  (void)::kill(-pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  end_remains(pid, window);
  forget();
  drain.rest(Stream::out, out.read);
  drain.rest(Stream::err, err.read);
  if (broken) return std::unexpected(LaunchFault::resources);

  Outcome outcome;
  outcome.duration = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
  if (timed_out) {
    outcome.status = RunStatus::timed_out;
  } else if (WIFEXITED(status)) {
    outcome.exit_code = WEXITSTATUS(status);
    outcome.status = *outcome.exit_code == 0 ? RunStatus::succeeded : RunStatus::failed;
  } else {
    outcome.status = RunStatus::failed;
  }
  return outcome;
}

bool become_subreaper() noexcept { return ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

}  // namespace velmorin::recipes
