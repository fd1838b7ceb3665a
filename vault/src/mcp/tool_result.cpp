/*
 * Shapes vault and recipe results into the JSON objects that the tools return and wraps any such
 * object as an MCP tool result. Each builder fills members in a fixed order and leaves absent
 * optional values out; tool_result then adds a key-sorted text copy next to the structured object.
 */
#include "mcp/tool_result.hpp"

#include <algorithm>
#include <string>

#include "key_forms.hpp"

namespace velmorin::mcp {

Json saved_json(const app::Saved& saved) {
  Json out = Json::object();
  out["reference"] = saved.reference;
  out["label"] = saved.label;
  out["version"] = saved.version;
  out["bytes"] = saved.bytes;
  out["backend"] = saved.backend.text();
  out["entropy_mode"] = saved.entropy_mode.text();
  // The three optional members are written only when present, so a client sees them missing, never
  // null.
  if (saved.fallback_reason) out["fallback_reason"] = saved.fallback_reason->text();
  if (saved.store_name) out["store_name"] = *saved.store_name;
  if (saved.format) out["format"] = *saved.format;
  return out;
}

Json public_key_json(const app::PublicKey& key) {
  Json out = Json::object();
  out["label"] = key.record.input.label;
  out["version"] = key.record.version;
  out["type"] = journal::key_type_word(key.type);
  // public_forms supplies the members that depend on the key type; their names are copied into
  // std::string keys.
  for (auto& [name, value] : public_forms(key)) out[std::string(name)] = std::move(value);
  return out;
}

Json recipe_json(const recipes::Recipe& recipe, std::string_view approval) {
  Json properties = Json::object();
  Json required = Json::array();
  // Every parameter is a string and is listed as required, and additionalProperties false below
  // forbids any others, so a client must send exactly the recipe's parameters.
  for (const auto& [name, rule] : recipe.params) {
    Json param = Json::object();
    param["type"] = "string";
    if (const auto* list = std::get_if<recipes::EnumParam>(&rule)) {
      param["enum"] = list->values;
    } else {
      const auto& regex = std::get<recipes::RegexParam>(rule);
      param["pattern"] = regex.pattern;
      param["maxLength"] = regex.max_length;
    }
    properties[name] = std::move(param);
    required.push_back(name);
  }
  Json params = Json::object();
  params["type"] = "object";
  params["properties"] = std::move(properties);
  params["required"] = std::move(required);
  params["additionalProperties"] = false;
  Json labels = Json::array();
  // Labels are deduplicated by linear search, keeping first-seen order; two secrets sharing one
  // label give a single entry.
  for (const auto& [name, input] : recipe.secrets) {
    if (std::find(labels.begin(), labels.end(), Json(input.label)) == labels.end()) {
      labels.push_back(input.label);
    }
  }
  Json out = Json::object();
  out["id"] = recipe.id;
  out["description"] = recipe.description;
  out["params"] = std::move(params);
  out["labels"] = std::move(labels);
  out["approval"] = approval;
  return out;
}

Json use_outcome_json(const recipes::UseOutcome& outcome) {
  Json out = Json::object();
  out["status"] = recipes::run_state_word(outcome.state);
  if (outcome.exit_code) out["exit_code"] = *outcome.exit_code;
  out["duration_s"] = outcome.duration_s;
  if (outcome.output) {
    // Only the passed lines; the counts in buckets, so they say little of
    // what was printed.
    const recipes::PassedOutput& output = *outcome.output;
    out["stdout"] = output.out.lines;
    out["stderr"] = output.err.lines;
    // Stdout and stderr counts are summed before bucketing; for example 3 dropped on stdout and 4
    // on stderr are bucketed as 7.
    out["dropped_lines"] =
        std::string(recipes::count_bucket(output.out.dropped + output.err.dropped));
    out["withheld_lines"] =
        std::string(recipes::count_bucket(output.out.withheld + output.err.withheld));
  }
  return out;
}

// The structured object keeps Json's own member order, while the text copy goes through
// nlohmann::json to get sorted keys; for example a structured {"label":…,"bytes":…} appears in the
// text as {"bytes":…,"label":…}. Both dumps replace invalid UTF-8 instead of throwing.
Json tool_result(Json structured) {
  // nlohmann::json keeps object members in a std::map, so its dump has the
  // keys in ascending byte order at every depth.
  nlohmann::json sorted =
      nlohmann::json::parse(structured.dump(-1, ' ', false, Json::error_handler_t::replace));
  Json text_item = Json::object();
  text_item["type"] = "text";
  text_item["text"] = sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Json result = Json::object();
  result["content"] = Json::array({std::move(text_item)});
  result["structuredContent"] = std::move(structured);
  result["isError"] = false;
  return result;
}

}  // namespace velmorin::mcp
