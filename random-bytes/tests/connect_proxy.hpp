#pragma once
// Runs the loopback CONNECT proxy (tests/sealed-service/connect-proxy.mjs) as
// a child process and talks to it over its standard input and output. It
// listens on a free port, so any number may run at once.

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_child.hpp"
#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::test {

class ConnectProxy {
 public:
  using Json = nlohmann::json;

  // What the proxy saw of one connection: the CONNECT request's head (request
  // line and headers) and every byte the client sent into the tunnel.
  struct Seen {
    std::string head;
    std::string tunnelled;
  };

  ConnectProxy()
      : child_("proxy", "is node installed?",
               std::string(VELMORIN_SOURCE_DIR) + "/tests/sealed-service/connect-proxy.mjs"),
        port_(child_.ready()["port"]) {}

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
  Json command(const Json& cmd) { return child_.command(cmd); }

  NodeChild child_;
  int port_ = 0;
};

}  // namespace velmorin::test
