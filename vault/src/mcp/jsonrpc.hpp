#pragma once
// JSON-RPC 2.0 messages as MCP uses them: decoding one client line into a
// request, a notification or a response, and building responses and errors.
//
// Undecodable lines never end the connection. Which ones are answered follows
// JSON-RPC 2.0: a line that is not JSON at all is dropped without a reply
// (nothing in it can be trusted, not even whether it expected an answer); a
// JSON value that is not a valid message, but not a response either, gets
// -32600 "Invalid request", carrying its id when that id is a valid one and
// null otherwise; a malformed response is dropped, since a response is never
// answered.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "mcp/listing_slot.hpp"

namespace velmorin::mcp {

using Json = nlohmann::ordered_json;

inline constexpr int invalid_request_code = -32600;
inline constexpr int method_not_found_code = -32601;
inline constexpr int invalid_params_code = -32602;
inline constexpr int internal_error_code = -32603;

struct RpcError {
  int code = 0;
  std::string message;
  bool operator==(const RpcError&) const = default;
};

// A result already written as compact JSON. Large results (a listing of
// thousands of entries) are written once into one buffer and go to the
// output as they are, without a document tree. A listing's result keeps the
// listing slot until it is destroyed; `slot` comes first so that it is
// released only after `json` has been freed.
struct SerializedResult {
  ListingSlot::Hold slot;
  std::string json;
};

// What a request handler produces: a result object or an error.
using Reply = std::variant<Json, RpcError, SerializedResult>;

struct RpcMessage {
  enum class Kind { request, notification, response };
  Kind kind = Kind::request;
  Json id;             // requests and responses
  std::string method;  // requests and notifications
  Json params;         // an object, or null when absent
  // The first member name repeated inside `params.arguments`, and how many
  // distinct members came before the repetition. Kept apart because the
  // object itself keeps only one value per name, and tool arguments must
  // report the repetition where it occurs.
  std::optional<std::string> repeated_argument;
  std::size_t repeated_after = 0;
};

// An undecodable line: answer -32600 with `reply_id` when it is set.
struct Undecodable {
  std::optional<Json> reply_id;
};

using Decoded = std::variant<RpcMessage, Undecodable>;

// Decodes one line (line feed, carriage return and byte-order mark already
// removed). Never throws.
[[nodiscard]] Decoded decode(std::string_view line) noexcept;

[[nodiscard]] Json response(const Json& id, Json result);
// The error object has `code` and `message` and never `data`.
[[nodiscard]] Json error_response(const Json& id, const RpcError& error);

}  // namespace velmorin::mcp
