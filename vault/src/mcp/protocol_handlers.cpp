#include "mcp/protocol_handlers.hpp"

#include <algorithm>

#include "velmorin/version.hpp"

namespace velmorin::mcp {

std::string_view negotiate_revision(std::string_view requested) {
  // Plain string order works because the revisions are ISO dates. The
  // 2026-07-28 revision changes the handshake itself, so it is never agreed on.
  bool known = std::ranges::find(known_revisions, requested) != known_revisions.end();
  if (known && requested < std::string_view("2026-07-28")) return requested;
  return own_revision;
}

Json server_info() {
  Json info = Json::object();
  info["name"] = "velmorin-vault";
  info["title"] = "Velmorin Vault";
  info["version"] = std::string(velmorin::version);
  return info;
}

Json capabilities() {
  Json caps = Json::object();
  caps["tools"] = Json::object();
  return caps;
}

std::string instructions(std::string_view label_prefix) {
  std::string text =
      "Local vault: tools return references and metadata only. Never read, print or export a "
      "stored secret into the conversation; the owner reveals secrets with `velmorin-vault "
      "reveal` in their own terminal. Labels must start with \"";
  text += label_prefix;
  text +=
      "\". Reuse operation_id after an uncertain reply. If entropy_mode is local_only, the "
      "secret has no remote contribution.";
  return text;
}

Reply initialize(const Json& params, std::string_view label_prefix) {
  auto version = params.is_object() ? params.find("protocolVersion") : params.end();
  if (!params.is_object() || version == params.end() || !version->is_string()) {
    return RpcError{invalid_params_code, "initialize needs a protocolVersion"};
  }
  // The client's own information is accepted as sent and not used further.
  Json result = Json::object();
  result["protocolVersion"] = negotiate_revision(version->get<std::string>());
  result["capabilities"] = capabilities();
  result["serverInfo"] = server_info();
  result["instructions"] = instructions(label_prefix);
  return result;
}

Json discover(std::string_view label_prefix) {
  // The layout of the 2026-07-28 revision: the identity travels in the
  // result's `_meta`, not beside the capabilities as in `initialize`. Only
  // the revisions `initialize` can agree on are offered: a client that saw
  // 2026-07-28 here would take it for served and never send `initialize`.
  Json revisions = Json::array();
  for (std::string_view revision : known_revisions) {
    if (negotiate_revision(revision) == revision) revisions.push_back(revision);
  }
  Json meta = Json::object();
  meta[std::string(server_info_meta_key)] = server_info();
  Json result = Json::object();
  result["_meta"] = std::move(meta);
  result["supportedVersions"] = std::move(revisions);
  result["capabilities"] = capabilities();
  result["instructions"] = instructions(label_prefix);
  return result;
}

Reply default_answer(std::string_view method) {
  auto with_empty = [](std::string_view member) {
    Json result = Json::object();
    result[std::string(member)] = Json::array();
    return result;
  };
  if (method == "ping") return Json::object();
  if (method == "prompts/list") return with_empty("prompts");
  if (method == "resources/list") return with_empty("resources");
  if (method == "resources/templates/list") return with_empty("resourceTemplates");
  if (method == "completion/complete") {
    Json completion = with_empty("values");
    Json result = Json::object();
    result["completion"] = std::move(completion);
    return result;
  }
  return RpcError{method_not_found_code, std::string(method)};
}

}  // namespace velmorin::mcp
