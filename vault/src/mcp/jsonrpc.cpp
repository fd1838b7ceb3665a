#include "mcp/jsonrpc.hpp"

#include <set>
#include <vector>

namespace velmorin::mcp {

namespace {

// Tracks repeated member names while the document is parsed. The parser keeps
// one value per name, so repetitions must be seen here or not at all.
class RepeatWatch {
 public:
  bool operator()(int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        open(event == Json::parse_event_t::object_start);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case Json::parse_event_t::key: key(parsed.get<std::string>()); break;
      default: break;
    }
    return true;
  }

  std::optional<std::string> argument;
  std::size_t argument_after = 0;
  bool elsewhere = false;
  bool at_root = false;  // a repeated top-level name: the id itself is in doubt

 private:
  struct Frame {
    bool object = false;
    std::string name;  // member name under which this value sits
    std::string last_key;
    std::set<std::string> seen;
  };

  void open(bool object) {
    Frame frame;
    frame.object = object;
    if (!frames_.empty() && frames_.back().object) frame.name = frames_.back().last_key;
    frames_.push_back(std::move(frame));
  }

  [[nodiscard]] bool in_arguments() const {
    return frames_.size() == 3 && frames_[0].object && frames_[1].object &&
           frames_[1].name == "params" && frames_[2].name == "arguments";
  }

  void key(std::string name) {
    if (frames_.empty()) return;
    Frame& top = frames_.back();
    top.last_key = name;
    std::size_t distinct = top.seen.size();
    if (top.seen.insert(std::move(name)).second) return;
    if (in_arguments()) {
      if (!argument) {
        argument = top.last_key;
        argument_after = distinct;
      }
    } else if (!in_arguments_subtree()) {
      elsewhere = true;
      at_root = at_root || frames_.size() == 1;
    }
  }

  // Deeper inside the arguments, a repetition is left to the argument
  // decoder, which rejects every nested value by type anyway.
  [[nodiscard]] bool in_arguments_subtree() const {
    return frames_.size() > 3 && frames_[1].name == "params" && frames_[2].name == "arguments";
  }

  std::vector<Frame> frames_;
};

bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

Undecodable invalid(const Json& root) {
  auto it = root.find("id");
  if (it != root.end() && valid_id(*it)) return {*it};
  return {Json(nullptr)};
}

Decoded classify(Json root, RepeatWatch& watch) {
  if (!root.is_object()) return Undecodable{Json(nullptr)};
  bool has_method = root.contains("method");
  bool has_result = root.contains("result");
  bool has_error = root.contains("error");
  auto version = root.find("jsonrpc");
  bool version_ok = version != root.end() && version->is_string() && *version == "2.0";
  if (!has_method && (has_result || has_error)) {
    // A response: never answered, only dropped when malformed.
    auto id = root.find("id");
    if (!version_ok || has_result == has_error || id == root.end() || !valid_id(*id) ||
        watch.elsewhere) {
      return Undecodable{};
    }
    RpcMessage message;
    message.kind = RpcMessage::Kind::response;
    message.id = *id;
    return message;
  }
  if (watch.at_root) return Undecodable{Json(nullptr)};
  if (!has_method || !version_ok || has_result || has_error || watch.elsewhere) {
    return invalid(root);
  }
  const Json& method = root["method"];
  if (!method.is_string()) return invalid(root);
  RpcMessage message;
  auto params = root.find("params");
  if (params != root.end()) {
    if (!params->is_object()) return invalid(root);
    message.params = std::move(*params);
  }
  auto id = root.find("id");
  if (id != root.end()) {
    if (!valid_id(*id)) return invalid(root);
    message.kind = RpcMessage::Kind::request;
    message.id = *id;
  } else {
    message.kind = RpcMessage::Kind::notification;
  }
  message.method = method.get<std::string>();
  message.repeated_argument = watch.argument;
  message.repeated_after = watch.argument_after;
  return message;
}

}  // namespace

Decoded decode(std::string_view line) noexcept {
  // nlohmann stops at a NUL byte outside a string as if the input ended
  // there, which would accept anything after it. A raw NUL is not JSON
  // anywhere in a line, so the line is not JSON.
  if (line.find('\0') != std::string_view::npos) return Undecodable{};
  try {
    RepeatWatch watch;
    Json root = Json::parse(line.begin(), line.end(), std::ref(watch), /*allow_exceptions=*/false,
                            /*ignore_comments=*/false);
    if (root.is_discarded()) return Undecodable{};
    return classify(std::move(root), watch);
  } catch (...) {
    return Undecodable{};
  }
}

Json response(const Json& id, Json result) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["result"] = std::move(result);
  return message;
}

Json error_response(const Json& id, const RpcError& error) {
  Json body = Json::object();
  body["code"] = error.code;
  body["message"] = error.message;
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["id"] = id;
  message["error"] = std::move(body);
  return message;
}

}  // namespace velmorin::mcp
