/*
 * Builds the tool registry once from the vault's configuration and answers `tools/list` and
 * `tools/call` from it. create pairs the listings of get_random_bytes and list_secrets with their
 * handlers by position, then adds get_public_key, list_recipes and use_secret when the
 * configuration offers them. call_tool finds the handler by name; each handler decodes its
 * arguments, calls the vault or the recipe runs, and turns a failure into an RpcError through
 * vault_error or a success into a tool result. The state that requests share is the listing slot
 * and the client name, which remember_client writes under its mutex and use_secret reads.
 */
#include "mcp/server.hpp"

#include "mcp/arguments.hpp"
#include "mcp/json_out.hpp"
#include "mcp/schemas.hpp"
#include "mcp/tool_error.hpp"
#include "mcp/tool_result.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::mcp {

Server Server::create(std::shared_ptr<const app::Vault> vault) {
  const config::Config& config = vault->config();
  ToolSettings settings{
      .store_phrase = std::string(config::store_phrase(config.store)),
      .label_prefix = config.label_prefix,
      .mode = config.mode,
      .api_key_env = std::string(config.api_key_env()),
  };
  Server server(std::move(vault));
  Json listings = tool_listings(settings);
  // Paired with `listings` by index, so this order must match tool_listings' ascending name order:
  // get_random_bytes sorts before list_secrets, giving index 0 and 1.
  Handler handlers[] = {
      [](const Server& self, const RpcMessage& message, std::stop_token cancel) {
        return self.get_random_bytes(message, std::move(cancel));
      },
      [](const Server& self, const RpcMessage&, std::stop_token) { return self.list_secrets(); },
  };
  // Relies on `listings` holding exactly the two entries that `handlers` covers; a third entry
  // would index past the array.
  for (std::size_t i = 0; i < listings.size(); ++i) {
    std::string name = listings[i]["name"].get<std::string>();
    // emplace leaves an existing key in place, so if a name appeared twice the first entry would
    // be the one kept.
    server.tools_.emplace(std::move(name), Tool{std::move(listings[i]), std::move(handlers[i])});
  }
  // Optional tools are added under fixed names; their listings come from their own schema builders
  // rather than from tool_listings.
  if (config.offers(config::ExtraTool::get_public_key)) {
    server.tools_.emplace("get_public_key",
                          Tool{public_key_listing(settings.label_prefix),
                               [](const Server& self, const RpcMessage& message, std::stop_token) {
                                 return self.get_public_key(message);
                               }});
  }
  if (config.offers(config::ExtraTool::list_recipes)) {
    server.tools_.emplace(
        "list_recipes",
        Tool{list_recipes_listing(), [](const Server& self, const RpcMessage&, std::stop_token) {
               return self.list_recipes();
             }});
  }
  if (config.offers(config::ExtraTool::use_secret)) {
    server.tools_.emplace(
        "use_secret",
        Tool{use_secret_listing(), [](const Server& self, const RpcMessage& message,
                                      std::stop_token) { return self.use_secret(message); }});
  }
  return server;
}

// The map's std::less<> ordering makes the array sorted by tool name, and everything is returned
// in one page with no cursor.
Json Server::list_tools() const {
  Json tools = Json::array();
  for (const auto& [name, tool] : tools_) tools.push_back(tool.listing);
  Json result = Json::object();
  result["tools"] = std::move(tools);
  return result;
}

// The whole message, not just its arguments, goes to the handler so that it can read the
// repeated-argument markers the parser recorded.
Reply Server::call_tool(const RpcMessage& message, std::stop_token cancel) const {
  const Json& params = message.params;
  auto name = params.is_object() ? params.find("name") : params.end();
  if (!params.is_object() || name == params.end() || !name->is_string()) {
    // A missing, non-string or non-object name is a malformed call, answered with invalid params
    // rather than a tool error.
    return RpcError{invalid_params_code, "tools/call needs a tool name"};
  }
  auto tool = tools_.find(name->get<std::string>());
  // An unknown tool name is also treated as invalid params.
  if (tool == tools_.end()) return RpcError{invalid_params_code, "tool not found"};
  return tool->second.handler(*this, message, std::move(cancel));
}

const std::string& Server::label_prefix() const noexcept { return vault_->config().label_prefix; }

Reply Server::get_random_bytes(const RpcMessage& message, std::stop_token cancel) const {
  auto arguments = message.params.find("arguments");
  // A missing `arguments` member is passed on as JSON null, and decode_input decides whether that
  // is acceptable.
  const Json none;
  auto input = decode_input(arguments == message.params.end() ? none : *arguments,
                            message.repeated_argument, message.repeated_after);
  if (!input)
    return RpcError{invalid_params_code, std::string(decode_failure_prefix) + input.error()};
  // The stop token travels into generate, so cancelling the request can end a remote fetch.
  auto saved = vault_->generate(*input, std::move(cancel));
  if (!saved) return vault_error(saved.error(), vault_->hint(saved.error()));
  return tool_result(saved_json(*saved));
}

Reply Server::list_secrets() const {
  // Taken before the journal is read, so that the scan's records and the
  // listing count against the slot as well as the reply.
  ListingSlot::Hold slot = listing_slot_->try_take();
  // Does not wait for a listing in progress: a second concurrent list is refused at once with
  // vault_busy.
  if (!slot) return vault_error(Code::vault_busy, vault_->hint(Code::vault_busy));
  auto listing = vault_->list();
  if (!listing) return vault_error(listing.error(), vault_->hint(listing.error()));
  // The hold is moved into the reply rather than dropped here, so the slot stays taken while the
  // reply is still held.
  return SerializedResult{std::move(slot), listing_result(*listing)};
}

Reply Server::get_public_key(const RpcMessage& message) const {
  auto arguments = message.params.find("arguments");
  const Json none;
  auto input = decode_public_key_input(arguments == message.params.end() ? none : *arguments,
                                       message.repeated_argument, message.repeated_after);
  if (!input)
    return RpcError{invalid_params_code, std::string(decode_failure_prefix) + input.error()};
  // The secret is read, used and wiped inside the vault on this request's
  // own thread; only the public key comes back.
  if (auto ok = vault_->check_label(input->label); !ok) {
    // A bad label is reported before any secret is read; check_label's code decides whether it
    // becomes invalid params or internal error.
    return vault_error(ok.error(), vault_->hint(ok.error()));
  }
  auto key = vault_->public_key(input->label, input->version, input->type);
  if (!key) return vault_error(key.error(), vault_->hint(key.error()));
  return tool_result(public_key_json(*key));
}

// Ignores any initialize params that lack a string clientInfo.name of 1 to 200 bytes, leaving the
// earlier name as it was; a later valid call replaces it.
void Server::remember_client(const Json& initialize_params) const {
  if (!initialize_params.is_object()) return;
  const auto info = initialize_params.find("clientInfo");
  if (info == initialize_params.end() || !info->is_object()) return;
  const auto name = info->find("name");
  if (name == info->end() || !name->is_string()) return;
  std::string text = name->get<std::string>();
  if (text.empty() || text.size() > 200) return;
  // Locked because use_secret reads the name from other request threads.
  std::lock_guard lock(client_->mutex);
  client_->name = std::move(text);
}

Reply Server::list_recipes() const {
  auto listing = runs_->list();
  if (!listing) return vault_error(listing.error(), vault_->hint(listing.error()));
  Json recipes = Json::array();
  // approval[i] belongs to recipes[i]; the two vectors are matched by index.
  for (std::size_t i = 0; i < listing->file.recipes.size(); ++i) {
    const recipes::Recipe& recipe = listing->file.recipes[i];
    recipes.push_back(recipe_json(recipe, listing->approval[i]));
  }
  Json result = Json::object();
  result["recipes"] = std::move(recipes);
  return tool_result(std::move(result));
}

Reply Server::use_secret(const RpcMessage& message) const {
  auto arguments = message.params.find("arguments");
  const Json none;
  auto input = decode_use_secret_input(arguments == message.params.end() ? none : *arguments,
                                       message.repeated_argument, message.repeated_after);
  if (!input)
    return RpcError{invalid_params_code, std::string(decode_failure_prefix) + input.error()};
  // The recipe params pass from nlohmann's Json to strict_json by dumping and reparsing the text;
  // the client starts as nullopt and is filled below.
  recipes::UseRequest request{std::move(input->recipe),
                              strict_json::Json::parse(input->params.dump()),
                              std::move(input->operation_id), std::nullopt};
  {
    // The name is copied under the lock so the request keeps it even if remember_client runs
    // meanwhile; without an initialize name it stays nullopt.
    std::lock_guard lock(client_->mutex);
    request.client = client_->name;
  }
  auto outcome = runs_->use(request);
  if (!outcome) {
    // Rejected recipe parameters are the caller's mistake and become invalid params with the
    // recipe's own reason; every other failure is a vault Code.
    if (const auto* rejected = std::get_if<recipes::ParamsRejected>(&outcome.error())) {
      return RpcError{invalid_params_code, rejected->why};
    }
    const Code code = std::get<Code>(outcome.error());
    return vault_error(code, vault_->hint(code));
  }
  return tool_result(use_outcome_json(*outcome));
}

}  // namespace velmorin::mcp
