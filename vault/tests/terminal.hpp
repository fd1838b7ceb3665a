#pragma once
// Test helper: runs the built binary as an owner would, with standard input
// and standard output each either a real pseudo-terminal or a pipe, and
// standard error always a pipe so it can be told apart. What the owner types
// is written to the terminal before the child reads it; the terminal is in
// canonical mode without echo, CR-to-NL mapping or output processing, so the
// bytes seen are exactly the bytes written (Ctrl-D at a line start is EOF).

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velmorin::test {

struct OwnerRun {
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // the child's whole environment, "NAME=value"
  bool stdin_tty = true;
  bool stdout_tty = true;
  std::string typed;  // written to the terminal (stdin_tty) or the stdin pipe
  // The terminal's size in columns and rows (TIOCSWINSZ); without it the
  // terminal reports none (0 x 0).
  std::optional<std::pair<unsigned short, unsigned short>> window{};
};

struct OwnerResult {
  std::string out;  // the terminal's output, or the stdout pipe's
  std::string err;
  int status = -1;
};

inline OwnerResult run_owner(const std::string& program, const OwnerRun& run) {
  int master = -1;
  int slave = -1;
  termios mode{};
  ::cfmakeraw(&mode);
  mode.c_lflag |= ICANON;
  mode.c_cc[VEOF] = 4;
  mode.c_cc[VMIN] = 1;
  if (::openpty(&master, &slave, nullptr, &mode, nullptr) != 0) {
    throw std::runtime_error("openpty failed");
  }
  if (run.window) {
    winsize size{};
    size.ws_col = run.window->first;
    size.ws_row = run.window->second;
    if (::ioctl(master, TIOCSWINSZ, &size) != 0) throw std::runtime_error("TIOCSWINSZ failed");
  }
  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : run.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // A command that refuses before reading what is typed closes its end of
  // the stdin pipe; writing to it then must fail with EPIPE, not kill the
  // test. The child gets the default disposition back, as a shell gives it.
  std::signal(SIGPIPE, SIG_IGN);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(run.stdin_tty ? slave : in_pipe[0], STDIN_FILENO);
    ::dup2(run.stdout_tty ? slave : out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    for (int fd : {master, slave, in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0],
                   err_pipe[1]}) {
      ::close(fd);
    }
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  const int typed_fd = run.stdin_tty ? master : in_pipe[1];
  for (std::size_t at = 0; at < run.typed.size();) {
    const ssize_t n = ::write(typed_fd, run.typed.data() + at, run.typed.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(in_pipe[1]);

  OwnerResult result;
  // The terminal ends (EIO) once the child's last descriptor of it closes.
  pollfd fds[2] = {{run.stdout_tty ? master : out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace velmorin::test
