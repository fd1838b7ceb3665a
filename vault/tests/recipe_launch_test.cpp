#include "recipes/launch.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recipe_scratch.hpp"
#include "recipes/program.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/test_support/process.hpp"
#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using recipes::FdPath;
using recipes::Launch;
using recipes::LaunchFault;
using recipes::RunStatus;
using recipes::Stream;

std::string hex_hash(std::string_view bytes) { return crypto::to_hex(crypto::sha256(bytes)); }

// Bytes that stand for a secret: a marker the /proc checks look for, then
// every byte value, NUL and newline included.
std::string secret_bytes(std::string_view marker, std::size_t size) {
  std::string bytes(marker);
  for (std::size_t i = 0; bytes.size() < size; ++i) bytes.push_back(static_cast<char>(i * 31));
  return bytes;
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// True once `pid` no longer exists, not even as a zombie: killed and reaped.
bool gone(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

pid_t pid_in(const fs::path& pidfile) {
  std::ifstream in(pidfile);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

// The children of this process, from their /proc entries.
std::vector<pid_t> own_children() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = file_text("/proc/" + name + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == ::getpid()) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// The probe as a recipe may run it: copied out of the build directory, whose
// path may pass through a directory others can write.
const std::string& probe_path() {
  static const std::string path = test::runnable_copy(VELMORIN_RECIPE_PROBE);
  return path;
}

// Children of this process still running the probe, or its zombies (by the
// command name the kernel keeps, cut to 15 characters). Other tests in this
// binary may leave children of their own; those are not this test's to judge.
std::vector<pid_t> probe_children() {
  const std::string comm = "(" + fs::path(probe_path()).filename().string().substr(0, 15) + ")";
  std::vector<pid_t> found;
  for (pid_t child : own_children()) {
    if (file_text("/proc/" + std::to_string(child) + "/stat").find(comm) != std::string::npos) {
      found.push_back(child);
    }
  }
  return found;
}

struct Ran {
  std::expected<recipes::Outcome, LaunchFault> result;
  std::string out;
  std::size_t out_bytes = 0;
  std::size_t err_bytes = 0;
};

class RecipeLaunch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(recipes::become_subreaper()); }

  void SetUp() override {
    auto probe = recipes::open_program(probe_path());
    ASSERT_TRUE(probe.has_value()) << recipes::describe(probe.error());
    probe_ = std::move(*probe);
  }

  Launch probe_launch(std::vector<recipes::LaunchArg> args) {
    Launch launch;
    launch.program = &probe_;
    launch.argv0 = probe_path();
    launch.args = std::move(args);
    launch.cwd = "/";
    return launch;
  }

  // Runs `launch`, keeping standard output as text and counting both streams.
  static Ran run(Launch launch, std::function<void(std::string_view)> on_out = {}) {
    Ran ran;
    launch.on_output = [&](Stream stream, std::span<const std::uint8_t> bytes) {
      if (stream == Stream::err) {
        ran.err_bytes += bytes.size();
        return;
      }
      ran.out_bytes += bytes.size();
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (ran.out.size() < 65536) ran.out.append(text);
      if (on_out) on_out(text);
    };
    ran.result = recipes::run(std::move(launch));
    return ran;
  }

  recipes::Program probe_;
  TestDir tmp_;
};

TEST_F(RecipeLaunch, DeliversEachFormIntactInAHardenedChild) {
  // Standard input larger than a pipe holds, memory files with NUL bytes,
  // an environment with an empty value.
  const std::string input = secret_bytes("stdin-secret", 300000);
  const std::string first = secret_bytes("fd-secret-one", 70000);
  const std::string second = std::string("second\0file\n", 12);
  const std::vector<std::string> env = {"A=1", "SECRET_ENV=env-secret", "EMPTY="};
  Launch launch = probe_launch({"--stdin-sha256", hex_hash(input), "--fd", "3:" + hex_hash(first),
                                "--fd", "4:" + hex_hash(second), "--env-sha256",
                                hex_hash("A=1\nSECRET_ENV=env-secret\nEMPTY=\n"), "--report",
                                "two words", FdPath{1}, FdPath{0}, ""});
  launch.stdin_bytes = SecretBuffer::copy_of(input);
  launch.fd_files.push_back(SecretBuffer::copy_of(first));
  launch.fd_files.push_back(SecretBuffer::copy_of(second));
  for (const auto& e : env) launch.env.push_back(SecretBuffer::copy_of(e));
  launch.cwd = tmp_.path().string();

  const Ran ran = run(std::move(launch));
  ASSERT_TRUE(ran.result.has_value());
  EXPECT_EQ(ran.result->status, RunStatus::succeeded) << ran.out;
  EXPECT_EQ(ran.result->exit_code, 0);
  const std::string expected =
      "stdin=ok\n"
      "fd3_content=ok\nfd3_mode=ok\nfd3_sealed=ok\nfd3_unwritable=ok\n"
      "fd4_content=ok\nfd4_mode=ok\nfd4_sealed=ok\nfd4_unwritable=ok\n"
      "env=ok\n";
  EXPECT_TRUE(ran.out.starts_with(expected)) << ran.out;
  const std::vector<std::string> lines = {
      "\nargv0=" + probe_path() + "\n", "\nargv10=two words\n", "\nargv11=/dev/fd/4\n",
      "\nargv12=/dev/fd/3\n", "\nargv13=\n", "\ncwd=" + tmp_.path().string() + "\n",
      "\nfds=0,1,2,3,4\n", "\nno_new_privs=1\n", "\ncore=1 1\n",
      "\nsig_ignored=0000000000000000\n", "\nsig_blocked=0000000000000000\n",
      "\nsession_leader=yes\n", "\ngroup_leader=yes\n"};
  for (const auto& line : lines) {
    EXPECT_NE(ran.out.find(line), std::string::npos) << line << " in:\n" << ran.out;
  }
}

TEST_F(RecipeLaunch, EmptyInputIsEndOfFileAtOnce) {
  // nullopt is /dev/null; an empty buffer is a pipe closed before any byte.
  for (const bool as_pipe : {false, true}) {
    SCOPED_TRACE(as_pipe);
    Launch launch = probe_launch({"--stdin-sha256", hex_hash("")});
    if (as_pipe) launch.stdin_bytes = SecretBuffer();
    const Ran ran = run(std::move(launch));
    ASSERT_TRUE(ran.result.has_value());
    EXPECT_EQ(ran.result->status, RunStatus::succeeded) << ran.out;
  }
}

TEST_F(RecipeLaunch, RunsAScriptThroughItsDescriptor) {
  RecipeScratch dir;
  // The exit status 7 shows the script ran to its end, every check passed.
  write_file(dir / "check.sh",
             "#!/bin/sh\n"
             "[ \"$1\" = 'a b' ] || exit 1\n"
             "[ \"$(cat)\" = 'from stdin' ] || exit 1\n"
             "[ \"$(cat \"$2\")\" = 'from a file' ] || exit 1\n"
             "[ \"$(pwd)\" = / ] || exit 1\n"
             "exit 7\n",
             0755);
  auto script = recipes::open_program((dir / "check.sh").string());
  ASSERT_TRUE(script.has_value());
  ASSERT_TRUE(script->script);
  Launch launch;
  launch.program = &*script;
  launch.argv0 = (dir / "check.sh").string();
  launch.args = {"a b", FdPath{0}};
  launch.env.push_back(SecretBuffer::copy_of("PATH=/usr/bin:/bin"));
  launch.stdin_bytes = SecretBuffer::copy_of("from stdin");
  launch.fd_files.push_back(SecretBuffer::copy_of("from a file"));
  launch.cwd = "/";
  const Ran ran = run(std::move(launch));
  ASSERT_TRUE(ran.result.has_value());
  EXPECT_EQ(ran.result->exit_code, 7);
  EXPECT_EQ(ran.result->status, RunStatus::failed);
}

TEST_F(RecipeLaunch, ReportsWhatKeptTheProgramFromStarting) {
  RecipeScratch dir;
  write_file(dir / "no-interpreter.sh", "#!/nonexistent/interpreter\n", 0755);
  auto broken = recipes::open_program((dir / "no-interpreter.sh").string());
  ASSERT_TRUE(broken.has_value());
  write_file(tmp_ / "a-file", "x");
  const struct {
    std::string name;
    const recipes::Program* program;
    std::string cwd;
    LaunchFault fault;
  } cases[] = {
      {"missing working directory", &probe_, "/nonexistent/dir", LaunchFault::cwd_failed},
      {"working directory is a file", &probe_, (tmp_ / "a-file").string(),
       LaunchFault::cwd_failed},
      {"script whose interpreter is missing", &*broken, "/", LaunchFault::exec_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launch launch = probe_launch({});
    launch.program = c.program;
    launch.cwd = c.cwd;
    launch.stdin_bytes = SecretBuffer::copy_of("unread");
    const Ran ran = run(std::move(launch));
    ASSERT_FALSE(ran.result.has_value());
    EXPECT_EQ(ran.result.error(), c.fault);
  }
}

TEST_F(RecipeLaunch, PassesTheExitStatusThrough) {
  const struct {
    std::vector<recipes::LaunchArg> args;
    RunStatus status;
    std::optional<int> code;
  } cases[] = {
      {{"--exit", "0"}, RunStatus::succeeded, 0},
      {{"--exit", "3"}, RunStatus::failed, 3},
      {{"--exit", "255"}, RunStatus::failed, 255},
      {{"--crash", "abort"}, RunStatus::failed, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::get<std::string>(c.args[1]));
    const Ran ran = run(probe_launch(c.args));
    ASSERT_TRUE(ran.result.has_value());
    EXPECT_EQ(ran.result->status, c.status);
    EXPECT_EQ(ran.result->exit_code, c.code);
  }
}

TEST_F(RecipeLaunch, AChattyProgramNeverBlocks) {
  // 16 MiB, half on each stream, far beyond what the pipes hold: without
  // draining, the program would wait forever on a full pipe.
  {
    Launch launch = probe_launch({"--print-mib", "16"});
    launch.timeout = 60s;
    const auto outcome = recipes::run(std::move(launch));
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->status, RunStatus::succeeded);
  }
  Launch counted = probe_launch({"--print-mib", "16"});
  counted.timeout = 60s;
  const Ran ran = run(std::move(counted));
  ASSERT_TRUE(ran.result.has_value());
  EXPECT_EQ(ran.result->status, RunStatus::succeeded);
  EXPECT_EQ(ran.out_bytes, 8u << 20);
  EXPECT_EQ(ran.err_bytes, 8u << 20);
}

TEST_F(RecipeLaunch, TimeoutKillsTheWholeGroup) {
  // The program and its child both ignore SIGTERM and never end by
  // themselves.
  const auto pidfile = tmp_ / "grandchild.pid";
  Launch launch = probe_launch({"--group-child", pidfile.string(), "--sleep"});
  launch.timeout = 1s;
  const Ran ran = run(std::move(launch));
  ASSERT_TRUE(ran.result.has_value());
  EXPECT_EQ(ran.result->status, RunStatus::timed_out);
  EXPECT_FALSE(ran.result->exit_code.has_value());
  EXPECT_GE(ran.result->duration, 1000ms);
  const pid_t grandchild = pid_in(pidfile);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone(grandchild));
}

TEST_F(RecipeLaunch, WhatTheProgramLeftBehindEndsWithIt) {
  // A child in the program's group, and one that left it for a session of
  // its own; both ignore SIGTERM. The status stays the program's own.
  for (const std::string option : {"--group-child", "--orphan"}) {
    SCOPED_TRACE(option);
    const auto pidfile = tmp_ / (option.substr(2) + ".pid");
    const Ran ran = run(probe_launch({option, pidfile.string(), "--exit", "0"}));
    ASSERT_TRUE(ran.result.has_value());
    EXPECT_EQ(ran.result->status, RunStatus::succeeded);
    const pid_t left = pid_in(pidfile);
    ASSERT_GT(left, 0);
    EXPECT_TRUE(gone(left));
  }
  EXPECT_TRUE(probe_children().empty());
}

TEST_F(RecipeLaunch, ARunEndingBesideAnotherLeavesTheOthersDescendants) {
  // A leaves a descendant of its own session and checks it is still alive
  // 1.5 s later; B, started after A, leaves one too and ends meanwhile.
  const auto a_pid = tmp_ / "a.pid";
  const auto b_pid = tmp_ / "b.pid";
  Ran a;
  std::thread first([&] {
    a = run(probe_launch({"--orphan", a_pid.string(), "--check-alive", a_pid.string()}));
  });
  while (!fs::exists(a_pid)) std::this_thread::sleep_for(5ms);
  const Ran b = run(probe_launch({"--orphan", b_pid.string(), "--exit", "0"}));
  first.join();
  ASSERT_TRUE(b.result.has_value());
  EXPECT_EQ(b.result->status, RunStatus::succeeded);
  ASSERT_TRUE(a.result.has_value());
  EXPECT_EQ(a.result->status, RunStatus::succeeded) << a.out;
  // Once neither runs, neither's descendant is left.
  EXPECT_TRUE(gone(pid_in(a_pid)));
  EXPECT_TRUE(gone(pid_in(b_pid)));
  EXPECT_TRUE(probe_children().empty());
}

TEST_F(RecipeLaunch, SecretsStayOutOfTheProgramsEnvironAndCmdline) {
  // Read while the program runs, as any process of the same user could.
  const std::string input = secret_bytes("stdin-secret-marker", 2000);
  const std::string file = secret_bytes("fd-secret-marker", 2000);
  const auto release = tmp_ / "release";
  Launch launch = probe_launch({"--stdin-sha256", hex_hash(input), "--fd", "3:" + hex_hash(file),
                                "--hold-until", release.string(), FdPath{0}});
  launch.stdin_bytes = SecretBuffer::copy_of(input);
  launch.fd_files.push_back(SecretBuffer::copy_of(file));
  launch.env.push_back(SecretBuffer::copy_of("PLAIN=value"));
  std::string environ_seen;
  std::string cmdline_seen;
  const Ran ran = run(std::move(launch), [&](std::string_view text) {
    if (text.find("holding") == std::string_view::npos) return;
    for (pid_t child : own_children()) {
      environ_seen += file_text("/proc/" + std::to_string(child) + "/environ");
      cmdline_seen += file_text("/proc/" + std::to_string(child) + "/cmdline");
    }
    write_file(release, "");
  });
  ASSERT_TRUE(ran.result.has_value());
  EXPECT_EQ(ran.result->status, RunStatus::succeeded) << ran.out;
  EXPECT_EQ(environ_seen, std::string("PLAIN=value\0", 12));
  EXPECT_NE(cmdline_seen.find("--hold-until"), std::string::npos);
  for (const std::string marker : {"stdin-secret-marker", "fd-secret-marker"}) {
    EXPECT_EQ(environ_seen.find(marker), std::string::npos) << marker;
    EXPECT_EQ(cmdline_seen.find(marker), std::string::npos) << marker;
  }
}

TEST_F(RecipeLaunch, ACrashLeavesNoCoreFile) {
  // The program would inherit the largest core size this process may have,
  // so a limit it gets only from the launch shows.
  struct rlimit own {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &own), 0);
  const struct rlimit saved = own;
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &own), 0);
  struct Restore {
    const struct rlimit& limit;
    ~Restore() { (void)::setrlimit(RLIMIT_CORE, &limit); }
  } restore{saved};
  // The same crash started without the launch must leave a core file here;
  // where the system keeps none in the working directory, there is nothing
  // to compare against.
  const std::string control_dir = (tmp_ / "control").string();
  fs::create_directory(control_dir);
  ProcessOptions control;
  control.argv = {probe_path(), "--crash", "segv"};
  control.cwd = control_dir;
  (void)run_process(control);
  if (names_in(control_dir).empty()) GTEST_SKIP() << "no core files in the working directory here";

  for (const std::string how : {"segv", "abort"}) {
    SCOPED_TRACE(how);
    const auto dir = tmp_ / how;
    fs::create_directory(dir);
    Launch launch = probe_launch({"--crash", how});
    launch.cwd = dir.string();
    const Ran ran = run(std::move(launch));
    ASSERT_TRUE(ran.result.has_value());
    EXPECT_EQ(ran.result->status, RunStatus::failed);
    EXPECT_TRUE(names_in(dir).empty());
  }
}

TEST_F(RecipeLaunch, RefusesToRunWhereTheCoreLimitCannotBeOne) {
  // A hard limit of 0 (a vault started so) leaves the child no way to stop a
  // piped core pattern: nothing runs. In a child process, as the limit
  // cannot be raised again without privileges.
  auto without_core_limit = [this] {
    struct rlimit zero {};
    if (::setrlimit(RLIMIT_CORE, &zero) != 0) std::_Exit(3);
    const auto result = recipes::run(probe_launch({"--exit", "0"}));
    std::_Exit(!result && result.error() == LaunchFault::hardening_failed ? 0 : 4);
  };
  EXPECT_EXIT(without_core_limit(), ::testing::ExitedWithCode(0), "");
}

TEST_F(RecipeLaunch, AProgramClosingItsInputEarlyCostsTheVaultNothing) {
  // Much more input than a pipe holds, never read: the write fails with
  // EPIPE and the SIGPIPE it raises is neither delivered nor left pending.
  Launch launch = probe_launch({"--close-stdin", "--exit", "0"});
  launch.stdin_bytes = SecretBuffer(4u << 20);
  const Ran ran = run(std::move(launch));
  ASSERT_TRUE(ran.result.has_value());
  EXPECT_EQ(ran.result->status, RunStatus::succeeded);
  sigset_t pending;
  sigemptyset(&pending);
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

}  // namespace
}  // namespace velmorin::test
