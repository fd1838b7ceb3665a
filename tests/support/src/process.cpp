/*
 * Runs a child for tests, writing a string to its standard input while collecting its standard
 * output and standard error in one poll loop, then reaps it for its exit status or signal. Fd owns
 * one descriptor and closes it on reset, move-assignment or destruction, so an early throw still
 * closes every pipe. The EnvChanges overload builds an environment from this process's own and
 * calls the ProcessOptions overload.
 */
#include "velmorin/test_support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace velmorin::test {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

std::array<Fd, 2> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps the pipe ends out of the child; the copies dup2 makes onto 0, 1 and 2 do not
  // carry the flag and survive exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {Fd(fds[0]), Fd(fds[1])};
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  // The pointers point into the caller's strings, which must outlive the returned vector; the
  // final nullptr ends the list as exec expects.
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  // Writing to a child that has exited must not kill the test with SIGPIPE;
  // the child gets the default disposition back (see setsigdefault below).
  std::signal(SIGPIPE, SIG_IGN);

  auto in = make_pipe();
  auto out = make_pipe();
  auto err = make_pipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, options.stdin_fd >= 0 ? options.stdin_fd : in[0].get(),
                                   0);
  posix_spawn_file_actions_adddup2(&actions, out[1].get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err[1].get(), 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t signals;
  sigemptyset(&signals);
  // An ignored signal stays ignored across exec, so SIGPIPE, ignored here, is reset to default in
  // the child. The set goes to setsigmask while still empty, which unblocks everything the test
  // had blocked, and only then gains SIGPIPE for setsigdefault.
  posix_spawnattr_setsigmask(&attr, &signals);
  sigaddset(&signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &signals);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv = c_strings(options.argv);
  std::vector<std::string> env_strings;
  std::vector<char*> env;
  if (options.env) {
    env_strings = *options.env;
    env = c_strings(env_strings);
  }
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(),
                          options.env ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + options.argv.at(0));

  // This process must close its copies of the child's ends: while out[1] or err[1] stays open
  // here, reads never see end of file.
  in[0].reset();
  out[1].reset();
  err[1].reset();
  if (options.stdin_fd >= 0 || options.input.empty()) in[1].reset();
  // Non-blocking, so a write larger than the pipe's free room returns a partial count instead of
  // stalling while the child waits for its own output to be read.
  if (in[1].get() >= 0) ::fcntl(in[1].get(), F_SETFL, O_NONBLOCK);

  ProcessResult result;
  std::array<char, 65536> buffer;
  // A closed Fd holds -1, and poll ignores negative descriptors, so finished streams drop out;
  // with timeout -1 the loop waits as long as any stream stays open.
  while (out[0].get() >= 0 || err[0].get() >= 0 || in[1].get() >= 0) {
    std::array<pollfd, 3> fds = {pollfd{out[0].get(), POLLIN, 0}, pollfd{err[0].get(), POLLIN, 0},
                                 pollfd{in[1].get(), POLLOUT, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].revents == 0) continue;
      Fd& fd = k == 0 ? out[0] : err[0];
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        (k == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
    if (fds[2].revents != 0) {
      // Writing resumes at input_written: if the first write takes 65536 of 100000 bytes, the next
      // offers the remaining 34464 from offset 65536.
      std::string_view rest = std::string_view(options.input).substr(result.input_written);
      ssize_t n = ::write(in[1].get(), rest.data(), rest.size());
      if (n > 0) result.input_written += static_cast<std::size_t>(n);
      // EAGAIN means the pipe is full until the next POLLOUT. Any other error, such as the child
      // closing its input, stops writing, and input_written tells how much got through.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) ||
          result.input_written == options.input.size()) {
        in[1].reset();
      }
    }
  }

  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

ProcessResult run_process(std::vector<std::string> argv, const EnvChanges& changes,
                          std::string_view input) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without '=' is compared by its whole text. A change with no value removes the
    // variable: {HOME: "/x", LANG: none} replaces HOME and drops LANG.
    if (!changes.contains(std::string(text.substr(0, text.find('='))))) env.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  ProcessOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.input = std::string(input);
  return run_process(options);
}

std::string self_executable() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink writes no terminator, so n gives the length; a failure yields an empty string.
  return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace velmorin::test
