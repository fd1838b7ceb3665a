#include "mcp/connection.hpp"

#include "mcp/protocol_handlers.hpp"
#include "mcp/request_pool.hpp"
#include "mcp/line_reader.hpp"
#include "mcp/transport.hpp"

namespace velmorin::mcp {

namespace {

bool is_request(const RpcMessage& message, std::string_view method) {
  return message.kind == RpcMessage::Kind::request && message.method == method;
}

class Session {
 public:
  Session(const Server& server, int input_fd, int output_fd)
      : server_(server), reader_(BoundedInput(input_fd)), writer_(output_fd) {}

  ConnectionEnd run() {
    bool ok = handshake();
    if (ok) serve_requests();
    // Nothing more is sent from here on: calls still running finish their
    // durable work, but their replies would reach a client that is gone.
    writer_.close();
    pool_.stop_and_join();
    return ok ? ConnectionEnd::ended : ConnectionEnd::startup_failed;
  }

 private:
  // Reads until the client confirms initialization. Before `initialize` only
  // `ping` and `server/discover` are answered; anything else refuses the
  // connection, a request first getting its error. Clients that negotiate
  // the revision probe with `server/discover` first and fall back to
  // `initialize` on the same pipe, so that probe must not end the connection. Between the answer to `initialize` and the
  // client's confirmation, requests are already served as usual.
  bool handshake() {
    bool initialized = false;
    while (true) {
      std::optional<RpcMessage> message = next();
      if (!message) return false;
      if (initialized) {
        if (message->kind == RpcMessage::Kind::notification &&
            message->method == "notifications/initialized") {
          return true;
        }
        handle(std::move(*message));
        continue;
      }
      if (is_request(*message, "ping")) {
        if (!send(response(message->id, Json::object()))) return false;
        continue;
      }
      if (is_request(*message, "server/discover")) {
        if (!answer(message->id, dispatch(server_, *message, {}))) return false;
        continue;
      }
      if (is_request(*message, "initialize")) {
        server_.remember_client(message->params);
        Reply reply = initialize(message->params, server_.label_prefix());
        bool refused = std::holds_alternative<RpcError>(reply);
        if (!answer(message->id, std::move(reply)) || refused) return false;
        initialized = true;
        continue;
      }
      if (message->kind == RpcMessage::Kind::request) {
        (void)send(
            error_response(message->id, {invalid_request_code, "initialize request expected"}));
      }
      return false;
    }
  }

  void serve_requests() {
    while (std::optional<RpcMessage> message = next()) handle(std::move(*message));
  }

  // The next decodable message; undecodable lines are answered or dropped
  // here and reading goes on.
  std::optional<RpcMessage> next() {
    while (std::optional<std::string> line = reader_.next_line()) {
      Decoded decoded = decode(*line);
      if (auto* message = std::get_if<RpcMessage>(&decoded)) return std::move(*message);
      const auto& undecodable = std::get<Undecodable>(decoded);
      if (undecodable.reply_id) {
        (void)send(
            error_response(*undecodable.reply_id, {invalid_request_code, "Invalid request"}));
      }
    }
    return std::nullopt;
  }

  // Notifications and responses need no answer; this server sends no
  // requests and does not act on cancellation.
  void handle(RpcMessage message) {
    if (message.kind != RpcMessage::Kind::request) return;
    pool_.run([this, request = std::move(message)](std::stop_token cancel) {
      (void)answer(request.id, dispatch(server_, request, std::move(cancel)));
    });
  }

  bool send(const Json& message) { return writer_.send(message).has_value(); }

  // The response to request `id`; a result already written goes out as it is.
  bool answer(const Json& id, Reply reply) {
    if (const auto* error = std::get_if<RpcError>(&reply)) return send(error_response(id, *error));
    if (const auto* written = std::get_if<SerializedResult>(&reply)) {
      return writer_.send_result(id, written->json).has_value();
    }
    return send(response(id, std::move(std::get<Json>(reply))));
  }

  const Server& server_;
  LineReader reader_;
  Writer writer_;
  RequestPool pool_;
};

}  // namespace

Reply dispatch(const Server& server, const RpcMessage& request, std::stop_token cancel) {
  try {
    const std::string& method = request.method;
    if (method == "tools/call") return server.call_tool(request, std::move(cancel));
    if (method == "tools/list") return server.list_tools();
    if (method == "initialize") return initialize(request.params, server.label_prefix());
    if (method == "server/discover") return discover(server.label_prefix());
    return default_answer(method);
  } catch (...) {
    // Allocation failure or a JSON library throw: the request fails alone.
    return RpcError{internal_error_code, "internal error"};
  }
}

ConnectionEnd serve(const Server& server, int input_fd, int output_fd) {
  Session session(server, input_fd, output_fd);
  return session.run();
}

}  // namespace velmorin::mcp
