#pragma once
// A test helper written for Node (tests/sealed-service/*.mjs) run as a child
// process and driven over its standard input and output: one JSON command a
// line in, one JSON answer a line out. Its first line says it is ready; it
// exits at the end of its input.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmorin::test {

class NodeChild {
 public:
  using Json = nlohmann::json;

  // Starts `node script args...`. `what` names the helper in errors and
  // `hint` says what a helper that never answers may lack. Throws
  // std::runtime_error unless the helper starts and says it is ready.
  NodeChild(std::string what, std::string hint, const std::string& script,
            const std::vector<std::string>& args = {})
      : what_(std::move(what)), hint_(std::move(hint)) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::vector<const char*> argv = {"node", script.c_str()};
    for (const auto& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execvp("node", const_cast<char* const*>(argv.data()));
      std::_Exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (pid_ < 0) throw std::runtime_error("fork");
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
    ready_ = Json::parse(read_line());
    if (!ready_.value("ready", false)) throw std::runtime_error("the " + what_ + " did not start");
  }

  NodeChild(const NodeChild&) = delete;
  NodeChild& operator=(const NodeChild&) = delete;

  ~NodeChild() {
    if (to_ != nullptr) std::fclose(to_);  // the helper exits at the end of its input
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  // The ready line, with whatever the helper announces in it.
  const Json& ready() const { return ready_; }

  // Sends one command; throws unless the helper answers ok.
  Json command(const Json& cmd) {
    const std::string line = cmd.dump() + "\n";
    if (std::fputs(line.c_str(), to_) < 0 || std::fflush(to_) != 0) {
      throw std::runtime_error(what_ + " gone");
    }
    Json reply = Json::parse(read_line());
    if (!reply.value("ok", false)) throw std::runtime_error(what_ + " refused: " + line);
    return reply;
  }

 private:
  std::string read_line() {
    std::string line;
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    if (line.empty()) throw std::runtime_error("no answer from the " + what_ + " (" + hint_ + ")");
    return line;
  }

  std::string what_;
  std::string hint_;
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  Json ready_;
};

}  // namespace velmorin::test
