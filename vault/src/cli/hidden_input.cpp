#include "cli/hidden_input.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <optional>

#include "cli/terminal.hpp"

namespace velmorin::cli {

namespace {

// The signals a terminal or a session sends a process that waits for the
// owner's typing: those that end it and those that stop it.
constexpr std::array<int, 7> watched = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,
                                        SIGTSTP, SIGTTIN, SIGTTOU};

volatile std::sig_atomic_t caught = 0;

extern "C" void note_signal(int signal) { caught = signal; }

bool is_stop(int signal) { return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU; }

// While it lives, the watched signals are only noted, and held back except
// while the reader waits for input (ppoll lets them in atomically, so none
// slips in between a check and the wait). Destruction puts back the
// actions and the mask there were before.
class SignalsNoted {
 public:
  SignalsNoted() {
    caught = 0;
    sigset_t block;
    sigemptyset(&block);
    for (int s : watched) sigaddset(&block, s);
    ::sigprocmask(SIG_BLOCK, &block, &waiting_mask_);
    struct sigaction noting {};
    noting.sa_handler = note_signal;
    sigemptyset(&noting.sa_mask);
    noting.sa_flags = 0;  // no SA_RESTART: the wait must end
    for (std::size_t i = 0; i < watched.size(); ++i) {
      ::sigaction(watched[i], &noting, &previous_[i]);
    }
  }
  ~SignalsNoted() {
    for (std::size_t i = 0; i < watched.size(); ++i)
      ::sigaction(watched[i], &previous_[i], nullptr);
    ::sigprocmask(SIG_SETMASK, &waiting_mask_, nullptr);
  }
  SignalsNoted(const SignalsNoted&) = delete;
  SignalsNoted& operator=(const SignalsNoted&) = delete;

  // The mask while waiting for input: the one from before, which lets the
  // watched signals in.
  [[nodiscard]] const sigset_t& waiting_mask() const noexcept { return waiting_mask_; }

 private:
  sigset_t waiting_mask_{};
  std::array<struct sigaction, watched.size()> previous_{};
};

// Echo off on standard input's terminal while it lives; its mode from before
// is set again on destruction.
class EchoOff {
 public:
  [[nodiscard]] static std::optional<EchoOff> start() {
    termios saved{};
    if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
    termios hidden = saved;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    // TCSANOW, not TCSAFLUSH: what the owner typed ahead of the prompt is
    // the answer and stays.
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &hidden) != 0) return std::nullopt;
    return EchoOff(saved);
  }
  EchoOff(EchoOff&& other) noexcept : saved_(other.saved_), active_(other.active_) {
    other.active_ = false;
  }
  EchoOff& operator=(EchoOff&&) = delete;
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (active_) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }

 private:
  explicit EchoOff(const termios& saved) : saved_(saved) {}
  termios saved_{};
  bool active_ = true;
};

enum class LineEnd { complete, too_long, failed, signalled };

// Reads up to the line feed or the end of input into `line`; a watched
// signal ends the wait.
LineEnd read_line(SecretBuffer& line, const SignalsNoted& signals) {
  bool too_long = false;
  for (;;) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::ppoll(&input, 1, nullptr, &signals.waiting_mask());
    if (caught != 0) return LineEnd::signalled;
    if (ready < 0) {
      if (errno == EINTR) continue;
      return LineEnd::failed;
    }
    std::uint8_t byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return LineEnd::failed;
    if (n == 0 || byte == '\n') return too_long ? LineEnd::too_long : LineEnd::complete;
    if (line.size() < max_hidden_line) {
      line.push_back(byte);
    } else {
      too_long = true;
    }
    wipe(&byte, sizeof byte);
  }
}

}  // namespace

std::expected<SecretBuffer, CommandFault> read_hidden(std::string_view prompt) {
  const auto failed = std::unexpected(CommandFault::no_value_read);
  for (bool again = false;; again = true) {
    LineEnd end = LineEnd::failed;
    SecretBuffer line;
    int signal = 0;
    {
      SignalsNoted signals;
      auto echo_off = EchoOff::start();
      if (!echo_off) return failed;
      // After a stop the typing starts over; half a line typed before it
      // would otherwise join the next one unseen.
      if (again) (void)::tcflush(STDIN_FILENO, TCIFLUSH);
      if (!write_stdout(prompt)) return failed;
      end = read_line(line, signals);
      signal = caught;
    }  // the terminal's mode, then the signal actions and mask are back
    if (!write_stdout("\n")) return failed;
    switch (end) {
      case LineEnd::complete: return line;
      case LineEnd::too_long:
      case LineEnd::failed: return failed;
      case LineEnd::signalled: break;
    }
    line = SecretBuffer();
    // With the mode and the signal's own action back, the signal does what it
    // would have done: end the process, or stop it until it is continued.
    ::raise(signal);
    if (!is_stop(signal)) return failed;
  }
}

}  // namespace velmorin::cli
