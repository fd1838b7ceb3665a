#pragma once
// Runs the loopback sealing service (tests/sealed-service/server.mjs) as a
// child process for the tests of one process, and talks to it over its
// standard input and output. The service listens on the port of the built-in
// test endpoint, so only one may run on the machine at a time: the process
// holds an exclusive lock on a file beside the test certificates while its
// service lives, and test processes started in parallel wait their turn.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "node_child.hpp"

namespace velmorin::test {

// The endpoint and CA that test builds compile in.
inline constexpr const char* test_endpoint = "https://localhost:18443/v1/sealed-random";

inline bool built_for_test_service() {
  return std::string(VELMORIN_ENDPOINT) == test_endpoint &&
         std::string(VELMORIN_CA_FILE).size() > 0;
}

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::string http;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remote_port = 0;

  // Every value of the header `name` (case-insensitive).
  std::vector<std::string> header(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [n, v] : headers)
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        values.push_back(v);
    return values;
  }
};

class SealedService {
 public:
  using Json = nlohmann::json;

  // Starts the service (making the test certificates first if needed).
  // Throws std::runtime_error when it cannot.
  SealedService() {
    const std::filesystem::path pki = std::filesystem::path(VELMORIN_CA_FILE).parent_path();
    std::filesystem::create_directories(pki.parent_path());
    lock_ = ::open((pki.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_ < 0 || ::flock(lock_, LOCK_EX) != 0)
      throw std::runtime_error("cannot lock the service");
    const std::string source = VELMORIN_SOURCE_DIR;
    const std::string make_pki = "bash '" + source + "/scripts/test-pki.sh' '" + pki.string() + "'";
    if (std::system(make_pki.c_str()) != 0)
      throw std::runtime_error("cannot make the test certificates");

    child_.emplace("service", "is node installed, npm ci run in tests/?",
                   source + "/tests/sealed-service/server.mjs",
                   std::vector<std::string>{"--pki", pki.string()});
  }

  SealedService(const SealedService&) = delete;
  SealedService& operator=(const SealedService&) = delete;

  ~SealedService() {
    child_.reset();  // the service ends before its turn on the port is given up
    if (lock_ >= 0) ::close(lock_);
  }

  // The ready line: port, device_pk, device_pk_id, fw_digest.
  const Json& info() const { return child_->ready(); }

  // Sends one control command; throws unless the service says ok.
  Json command(const Json& cmd) { return child_->command(cmd); }

  // Answers for the next requests, in order (see server.mjs for the fields).
  void script(std::vector<Json> answers) {
    command({{"cmd", "script"}, {"answers", std::move(answers)}});
  }

  // Forgets script and requests, serves the trusted certificate, listens.
  void reset() {
    command({{"cmd", "reset"}});
    command({{"cmd", "tls"}, {"cert", "server"}});
    command({{"cmd", "listen"}});
  }

  std::vector<ReceivedRequest> requests() {
    std::vector<ReceivedRequest> list;
    const Json reply = command({{"cmd", "requests"}});
    for (const Json& r : reply["requests"]) {
      ReceivedRequest req{r["method"], r["path"], r["http"], {}, r["body"], r["remote_port"]};
      for (const Json& h : r["headers"]) req.headers.emplace_back(h[0], h[1]);
      list.push_back(std::move(req));
    }
    return list;
  }

 private:
  int lock_ = -1;
  std::optional<NodeChild> child_;
};

}  // namespace velmorin::test
