#pragma once
// Runs the loopback CONNECT proxy (tests/sealed-service/connect-proxy.mjs) as
// a child process and talks to it over its standard input and output. It
// listens on a free port, so any number may run at once.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::testing {

class ConnectProxy {
 public:
  using Json = nlohmann::json;

  // What the proxy saw of one connection: the CONNECT request's head (request
  // line and headers) and every byte the client sent into the tunnel.
  struct Seen {
    std::string head;
    std::string tunnelled;
  };

  ConnectProxy() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const std::string script = std::string(VELMORIN_SOURCE_DIR) + "/tests/sealed-service/connect-proxy.mjs";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const char* argv[] = {"node", script.c_str(), nullptr};
      ::execvp("node", const_cast<char* const*>(argv));
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid_ < 0) throw std::runtime_error("fork");
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    const Json ready = Json::parse(read_line());
    if (!ready.value("ready", false)) throw std::runtime_error("the proxy did not start");
    port_ = ready["port"];
  }

  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  ~ConnectProxy() {
    if (to_ != nullptr) std::fclose(to_);  // the proxy exits at the end of its input
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The proxy's address as proxy variables give it.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Answers every later CONNECT with `status` (0: opens tunnels again).
  void refuse(int status) {
    command(status ? Json{{"cmd", "refuse"}, {"status", status}} : Json{{"cmd", "accept"}});
  }
  void reset() { command({{"cmd", "reset"}}); }

  std::vector<Seen> seen() {
    std::vector<Seen> list;
    // Named: a range-for over a member of the temporary reply would outlive it.
    const Json log = command({{"cmd", "log"}});
    for (const Json& c : log.at("connects")) {
      const auto raw = crypto::base64url_decode(c["tunnelled"].get<std::string>());
      if (!raw) throw std::runtime_error("bad log from the proxy");
      list.push_back({c["head"], std::string(raw->begin(), raw->end())});
    }
    return list;
  }

 private:
  Json command(const Json& cmd) {
    const std::string line = cmd.dump() + "\n";
    if (std::fputs(line.c_str(), to_) < 0 || std::fflush(to_) != 0) throw std::runtime_error("proxy gone");
    Json reply = Json::parse(read_line());
    if (!reply.value("ok", false)) throw std::runtime_error("proxy refused: " + line);
    return reply;
  }

  std::string read_line() {
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    if (line.empty()) throw std::runtime_error("no answer from the proxy (is node installed?)");
    return line;
  }

  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  int port_ = 0;
};

}  // namespace velmorin::testing
