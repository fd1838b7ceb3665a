#pragma once
// Server: the vault and the registry of its tools (the two every server
// offers and those the configuration turns on), built once at
// start-up and shared read-only by every request thread; the one thing they
// change is the listing slot (listing_slot.hpp).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "mcp/jsonrpc.hpp"
#include "mcp/listing_slot.hpp"
#include "recipes/use_secret.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::mcp {

class Server {
 public:
  // Builds the registry from the vault's configuration. Cannot fail.
  [[nodiscard]] static Server create(std::shared_ptr<const app::Vault> vault);

  // The `tools/list` result: every tool, sorted by name, in one page.
  [[nodiscard]] Json list_tools() const;

  // The `tools/call` answer for `message.params` (name and optional
  // arguments). `cancel` reaches the vault's remote fetch.
  [[nodiscard]] Reply call_tool(const RpcMessage& message, std::stop_token cancel) const;

  [[nodiscard]] const std::string& label_prefix() const noexcept;

  // Keeps the client's name from `initialize` (its clientInfo.name, when it
  // is a short string), which the runs ledger records.
  void remember_client(const Json& initialize_params) const;

 private:
  using Handler = std::function<Reply(const Server&, const RpcMessage&, std::stop_token)>;
  struct Tool {
    Json listing;
    Handler handler;
  };

  explicit Server(std::shared_ptr<const app::Vault> vault)
      : vault_(std::move(vault)),
        listing_slot_(std::make_unique<ListingSlot>()),
        runs_(std::make_unique<recipes::RecipeRuns>(*vault_)),
        client_(std::make_unique<ClientName>()) {}

  [[nodiscard]] Reply get_random_bytes(const RpcMessage& message, std::stop_token cancel) const;
  [[nodiscard]] Reply list_secrets() const;
  [[nodiscard]] Reply get_public_key(const RpcMessage& message) const;
  [[nodiscard]] Reply list_recipes() const;
  [[nodiscard]] Reply use_secret(const RpcMessage& message) const;

  struct ClientName {
    std::mutex mutex;
    std::optional<std::string> name;
  };

  std::shared_ptr<const app::Vault> vault_;
  // Behind a pointer so that the server can be moved while the slot's
  // address, which every hold keeps, stays put.
  std::unique_ptr<ListingSlot> listing_slot_;
  std::map<std::string, Tool, std::less<>> tools_;
  // Behind pointers for the same reason as the listing slot.
  std::unique_ptr<recipes::RecipeRuns> runs_;
  std::unique_ptr<ClientName> client_;
};

}  // namespace velmorin::mcp
