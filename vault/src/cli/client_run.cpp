/*
 * Starts this executable again as a child process and talks to it over two pipes.
 * client_environment keeps six named variables from this process's environment and appends the
 * caller's entries. run_as_client spawns /proc/self/exe with that environment, writes the input
 * and collects standard output until a marker appears, the output ends or a deadline passes. It
 * then reaps the child, killing it if it has not exited within five seconds.
 */
#include "cli/client_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace velmorin::cli {

namespace {

// Once the collected output reaches this size, later reads are drained but dropped; a read that
// begins below it is kept whole.
constexpr std::size_t output_limit = std::size_t{1} << 20;

// Resets to -1 so a second call does nothing, which lets the writer be closed early and again at
// the end.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::vector<std::string> client_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> kept;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Each prefix carries its '=', so HOMEDIR=x does not pass as HOME; kept entries follow
    // environ's order.
    for (std::string_view name : {"HOME=", "LOGNAME=", "PATH=", "SHELL=", "TERM=", "USER="}) {
      if (text.starts_with(name)) kept.emplace_back(text);
    }
  }
  kept.insert(kept.end(), extra.begin(), extra.end());
  return kept;
}

std::optional<ClientRun> run_as_client(const std::vector<std::string>& args,
                                       const std::vector<std::string>& environment,
                                       std::string_view input, std::string_view until,
                                       std::chrono::milliseconds limit) {
  std::vector<std::string> env_copy = environment;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe";
  std::vector<std::string> arg_copy = args;
  std::vector<char*> argv{program.data()};
  for (auto& a : arg_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn reports failure in its return value; the child's pipe ends are closed here either
  // way, so each side sees end of file once the other closes.
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  int writer = in[1];
  int reader = out[0];
  if (spawned != 0) {
    close_fd(writer);
    close_fd(reader);
    return std::nullopt;
  }

  // The input is a few short lines: it fits in the pipe, so one blocking
  // write cannot wait on the child's reading.
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(writer, input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero-length write stops writing; the rest of the input is dropped and the child
    // keeps running.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (until.empty()) close_fd(writer);

  ClientRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[4096];
  while (reader >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p {reader, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout or a poll error ends reading; a hung-up pipe passes poll and ends at the zero-byte
    // read.
    if (ready <= 0) break;
    const ssize_t n = ::read(reader, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (run.output.size() < output_limit) run.output.append(buffer, static_cast<std::size_t>(n));
    // Seeing the marker closes standard input so the child reaches end of input after its reply;
    // reading goes on until its output ends.
    if (!until.empty() && run.output.find(until) != std::string::npos) close_fd(writer);
  }
  close_fd(writer);
  close_fd(reader);
  // A child still running after the limit is stopped; it has nothing more to
  // say that the caller waits for.
  int status = 0;
  pid_t waited;
  // Polls every 10 ms for up to five seconds, then kills the child and waits for it without a
  // limit.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    ::usleep(10000);
  }
  if (waited == 0) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A child ended by a signal, including this SIGKILL, gives -1.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace velmorin::cli
