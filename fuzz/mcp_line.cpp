// One MCP input line: JSON-RPC decoding and, for a message with arguments,
// the decoding of get_random_bytes arguments. Neither may crash or throw.
// Round trips: decoded arguments written as an object decode to the same
// input; the answer the server would write for a request or an undecodable
// line is one line of JSON with the same id, which decodes as a response.
// The line is JSON exactly when a second, independent parser reads it so,
// and both read the same value (json_oracle.hpp).

#include <variant>

#include "mcp/arguments.hpp"
#include "fuzz_check.hpp"
#include "json_oracle.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/transport.hpp"

namespace mcp = velmorin::mcp;

namespace {

void check_answer(const mcp::Json& id) {
  const std::string line =
      mcp::to_line(mcp::error_response(id, {mcp::invalid_request_code, "Invalid request"}));
  FUZZ_CHECK(line.find('\n') == std::string::npos);
  const auto parsed = mcp::Json::parse(line, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded());
  FUZZ_CHECK(parsed["id"] == id && parsed["jsonrpc"] == "2.0");
  FUZZ_CHECK(parsed["error"]["code"] == mcp::invalid_request_code);
  // A null id (the request's own id could not be read) is not one a
  // response may carry back to a request; any other id reads back as a
  // response to it.
  if (id.is_null()) return;
  const auto decoded = mcp::decode(line);
  const auto* message = std::get_if<mcp::RpcMessage>(&decoded);
  FUZZ_CHECK(message != nullptr);
  FUZZ_CHECK(message->kind == mcp::RpcMessage::Kind::response);
  FUZZ_CHECK(message->id == id);
}

// The line's JSON against a second, independent parser. The MCP reader
// skips a leading byte order mark and keeps the last value of a repeated
// member name (the protocol layer then decides what a repetition means); a
// raw NUL byte makes a line undecodable.
void check_json(std::string_view line, const mcp::Decoded& decoded) {
  const velmorin::fuzz::JsonRules rules{.strip_bom = true, .last_repeated = true};
  if (line.find('\0') != std::string_view::npos) {
    FUZZ_CHECK(std::holds_alternative<mcp::Undecodable>(decoded));
    velmorin::fuzz::json_refused(line, rules);
    return;
  }
  const auto root = mcp::Json::parse(line, nullptr, false);
  if (root.is_discarded()) {
    FUZZ_CHECK(std::holds_alternative<mcp::Undecodable>(decoded));
    velmorin::fuzz::json_refused(line, rules);
    return;
  }
  velmorin::fuzz::json_accepted(line, root, rules);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto line = velmorin::fuzz::text(data, size);
  const auto decoded = mcp::decode(line);
  check_json(line, decoded);
  if (const auto* undecodable = std::get_if<mcp::Undecodable>(&decoded)) {
    if (undecodable->reply_id) check_answer(*undecodable->reply_id);
    return 0;
  }
  const auto& message = std::get<mcp::RpcMessage>(decoded);
  if (message.kind == mcp::RpcMessage::Kind::request) check_answer(message.id);
  if (message.kind == mcp::RpcMessage::Kind::response) return 0;
  FUZZ_CHECK(message.params.is_null() || message.params.is_object());

  const mcp::Json arguments = message.params.is_object() && message.params.contains("arguments")
                                  ? message.params["arguments"]
                                  : mcp::Json(nullptr);
  const auto input =
      mcp::decode_input(arguments, message.repeated_argument, message.repeated_after);
  if (!input) {
    FUZZ_CHECK(!input.error().empty());
    return 0;
  }
  mcp::Json written = mcp::Json::object();
  written["label"] = input->label;
  written["n"] = input->n;
  written["operation_id"] = input->operation_id;
  const auto again = mcp::decode_input(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *input);
  return 0;
}
