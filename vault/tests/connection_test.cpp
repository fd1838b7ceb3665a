// One connection served in-process over pipes, with the remote service
// scripted through the Client interface, to show what cannot be seen from
// outside with a local-only vault: requests answered while a generate waits
// on the network, and the end of input cancelling that wait.

#include "mcp/connection.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velmorin/random_bytes/app.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/json.hpp"
#include "velmorin/test_support/vault_dir.hpp"

namespace velmorin::mcp {
namespace {

namespace fs = std::filesystem;

// A remote service that never answers: fetch waits until it is cancelled.
class HangingClient : public remote::Client {
 public:
  // Marks itself entered and wakes wait_entered, then blocks on a condition variable that nothing
  // notifies and whose predicate is always false, so only a stop request on cancel ends the wait;
  // the deadline argument is ignored. It records whether the stop was requested and always fails
  // with a transport error.
  std::expected<remote::WireEnvelope, remote::RemoteError> fetch(
      const remote::WireRequest&, std::stop_token cancel, remote::Clock::time_point) override {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    std::condition_variable_any wait;
    wait.wait(lock, cancel, [] { return false; });
    cancelled_ = cancel.stop_requested();
    return std::unexpected(remote::RemoteError::transport);
  }
  // Blocks the test thread until fetch has started waiting, so any request sent afterwards is
  // known to overlap the pending generate.
  void wait_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  // Read under mutex_ because fetch sets cancelled_ on whichever thread runs it.
  bool cancelled() {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool cancelled_ = false;
};

class ConnectionTest : public ::testing::Test {
 protected:
  // Two pipes: the test writes requests to in_[1] and serve reads in_[0]; serve writes replies to
  // out_[1] and the test reads out_[0].
  void SetUp() override {
    ASSERT_EQ(::pipe(in_), 0);
    ASSERT_EQ(::pipe(out_), 0);
  }
  // Closes only the descriptors still open; close_input and the serving thread set theirs to -1
  // after closing them.
  void TearDown() override {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Builds a vault that must use the remote service, with the scripted client in place of the
  // network, so a generate blocks inside client->fetch.
  std::shared_ptr<const app::Vault> remote_vault(std::shared_ptr<remote::Client> client) {
    const sealed_core::Bytes32 device = {9};
    config::Config c;
    c.state_dir = root_.state();
    c.store = config::PrivateFile{root_.keys()};
    c.label_prefix = "agent_";
    c.mode = config::Mode::remote_required;
    c.remote = config::Remote{
        std::string(config::builtin_endpoint()),
        "VELMORIN_API_KEY",
        {config::Pin{sealed_core::json::encode(device),
                     {sealed_core::json::encode(crypto::sha256(std::string_view("fw")))}}}};
    auto vault = app::Vault::create(std::move(c), std::move(client));
    EXPECT_TRUE(vault.has_value());
    return std::make_shared<const app::Vault>(std::move(*vault));
  }

  // Uses the same state and store layout but local_only and no client, so generates complete
  // without any remote wait.
  std::shared_ptr<const app::Vault> local_vault() {
    config::Config c;
    c.state_dir = root_.state();
    c.store = config::PrivateFile{root_.keys()};
    c.label_prefix = "agent_";
    c.mode = config::Mode::local_only;
    auto vault = app::Vault::create(std::move(c));
    EXPECT_TRUE(vault.has_value());
    return std::make_shared<const app::Vault>(std::move(*vault));
  }

  // Sends one request and its line feed in a single write, and fails the test on a short write.
  void send(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(::write(in_[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  // Closing the only write end gives serve end of input on in_[0].
  void close_input() {
    ::close(in_[1]);
    in_[1] = -1;
  }
  // The next line the server wrote; empty once the server closed its output.
  std::string next_line() {
    // Lines can arrive split across reads or several to one read, so pending_ keeps the remainder
    // between calls; read returning 0 means out_[1] was closed.
    while (true) {
      auto at = pending_.find('\n');
      if (at != std::string::npos) {
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return line;
      }
      char buf[4096];
      ssize_t n = ::read(out_[0], buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  Json next() {
    std::string line = next_line();
    // An empty line, which marks the end of output, becomes a null Json instead of being parsed.
    return line.empty() ? Json() : Json::parse(line);
  }

  const test::VaultDir root_;
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  // Bytes read from out_[0] that have not yet been returned as a line.
  std::string pending_;
};

TEST_F(ConnectionTest, RequestsAreAnsweredWhileAGenerateWaitsAndTheEndOfInputCancelsIt) {
  auto client = std::make_shared<HangingClient>();
  const Server server = Server::create(remote_vault(client));
  // Starts as startup_failed, so the later check proves that serve itself returned ended.
  ConnectionEnd end = ConnectionEnd::startup_failed;
  std::thread serving([&] {
    // out_[1] is closed once serve returns, so next_line sees the end of output instead of
    // blocking.
    end = serve(server, in_[0], out_[1]);
    ::close(out_[1]);
    out_[1] = -1;
  });

  send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(next()["id"], 1);
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_random_bytes",)"
       R"("arguments":{"label":"agent_k","n":16,"operation_id":"op-hang"}}})");
  // From here on, the generate with id 2 is blocked in fetch.
  client->wait_entered();

  // A ping answered now shows that the reader is not held up by the waiting call.
  send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(next().dump(), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  send(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})");
  Json tools = next();
  EXPECT_EQ(tools["id"], 4);
  // tools/list is also answered during the wait; this vault offers two tools.
  EXPECT_EQ(tools["result"]["tools"].size(), 2u);

  // End of input must cancel the pending fetch and let serve return.
  close_input();
  serving.join();
  EXPECT_EQ(end, ConnectionEnd::ended);
  EXPECT_TRUE(client->cancelled());
  // The generate's reply came after the writer closed: nothing more was sent.
  EXPECT_EQ(next_line(), "");
}

TEST_F(ConnectionTest, OversizedLineEndsTheConnectionAndCancelsWaitingCalls) {
  auto client = std::make_shared<HangingClient>();
  const Server server = Server::create(remote_vault(client));
  ConnectionEnd end = ConnectionEnd::startup_failed;
  // out_[1] is left open here; TearDown closes it.
  std::thread serving([&] { end = serve(server, in_[0], out_[1]); });

  send(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})");
  // The reply carries back the protocol version the client asked for.
  EXPECT_EQ(next()["result"]["protocolVersion"], "2025-11-25");
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"get_random_bytes",)"
       R"("arguments":{"label":"agent_k","n":16,"operation_id":"op-big"}}})");
  client->wait_entered();
  // Only this line, and not end of input, can end serve, and it must still cancel the blocked
  // generate.
  send(std::string(16384, ' '));  // 16385 bytes with the line feed; input stays open
  serving.join();
  EXPECT_EQ(end, ConnectionEnd::ended);
  EXPECT_TRUE(client->cancelled());
}

// Builds a tools/call message with no id, since dispatch is called directly without a connection.
RpcMessage tool_call(std::string_view params) {
  RpcMessage call;
  call.method = "tools/call";
  call.params = Json::parse(params);
  return call;
}

// A listing's reply keeps the listing slot until the reply is gone (written
// or dropped): listings asked for meanwhile, from many threads at once, are
// answered vault_busy without reading the journal, while other tools go on.
TEST_F(ConnectionTest, AListingReplyKeepsTheSlotUntilItIsGone) {
  // Local-only, so each generate completes at once and the only contention is for the listing
  // slot.
  const Server server = Server::create(local_vault());
  const RpcMessage generate = tool_call(
      R"({"name":"get_random_bytes","arguments":{"label":"agent_k","n":16,"operation_id":"op-1"}})");
  // A completed generate returns plain Json; a listing returns a SerializedResult.
  ASSERT_TRUE(std::holds_alternative<Json>(dispatch(server, generate, {})));
  const RpcMessage list = tool_call(R"({"name":"list_secrets"})");

  // first holds the listing's reply, and with it the slot, until it is reassigned below.
  Reply first = dispatch(server, list, {});
  ASSERT_TRUE(std::holds_alternative<SerializedResult>(first));
  std::vector<Reply> others(8);
  {
    // The jthreads join when this block ends, so every reply in others is filled in before the
    // checks.
    std::vector<std::jthread> callers;
    for (Reply& reply : others) {
      callers.emplace_back([&server, &list, &reply] { reply = dispatch(server, list, {}); });
    }
  }
  for (const Reply& reply : others) {
    const auto* error = std::get_if<RpcError>(&reply);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, internal_error_code);
    EXPECT_TRUE(error->message.starts_with("vault_busy: ")) << error->message;
  }
  const RpcMessage second_generate = tool_call(
      R"({"name":"get_random_bytes","arguments":{"label":"agent_k","n":16,"operation_id":"op-2"}})");
  // The held slot blocks only listings, so a generate still succeeds.
  EXPECT_TRUE(std::holds_alternative<Json>(dispatch(server, second_generate, {})));

  // Replacing the SerializedResult with Json destroys it, which frees the slot.
  first = Json();  // the reply written and let go
  const Reply again = dispatch(server, list, {});
  ASSERT_TRUE(std::holds_alternative<SerializedResult>(again));
  // The listing now shows the second generate under agent_k, made while the slot was held, as
  // version 2.
  EXPECT_NE(std::get<SerializedResult>(again).json.find(R"("version":2)"), std::string::npos);
}

}  // namespace
}  // namespace velmorin::mcp
