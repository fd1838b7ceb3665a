// Configuration bytes: Config::parse must never crash or throw, must accept
// only what its own validation accepts, and a parsed configuration written
// back as a file must parse to the same value. The reason the owner's check
// prints comes with every refusal and with no acceptance: the same code, a
// sentence that is never empty, and in printable ASCII only (text of the
// file is shown as a short name or not at all). The JSON it reads is the
// JSON a second, independent parser reads (json_oracle.hpp).

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "json_oracle.hpp"
#include "velmorin/random_bytes/config.hpp"

namespace {

using velmorin::config::Config;
using Json = nlohmann::ordered_json;

std::string write(const Config& config) {
  Json doc = Json::object();
  doc["state_dir"] = config.state_dir.string();
  Json store = Json::object();
  store["backend"] = std::string(velmorin::config::backend_name(config.store));
  if (const auto* file = std::get_if<velmorin::config::PrivateFile>(&config.store)) {
    store["directory"] = file->directory.string();
  }
  doc["store"] = store;
  doc["label_prefix"] = config.label_prefix;
  doc["mode"] = std::string(velmorin::config::mode_name(config.mode));
  if (config.remote) {
    Json pins = Json::array();
    for (const auto& pin : config.remote->pins) {
      pins.push_back({{"public_key", pin.public_key}, {"firmware_digests", pin.firmware_digests}});
    }
    doc["remote"] = {
        {"url", config.remote->url}, {"api_key_env", config.remote->api_key_env}, {"pins", pins}};
  }
  if (!config.tools.empty()) {
    Json tools = Json::array();
    for (const auto tool : config.tools)
      tools.push_back(std::string(velmorin::config::extra_tool_name(tool)));
    doc["tools"] = tools;
  }
  if (config.recipes) doc["recipes"] = config.recipes->string();
  return doc.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = velmorin::fuzz::text(data, size);
  const auto parsed = Config::parse(text);
  const auto explained = Config::parse_with_detail(text);
  FUZZ_CHECK(explained.has_value() == parsed.has_value());
  velmorin::fuzz::strict_json_oracle(text, parsed.has_value());
  if (!parsed) {
    FUZZ_CHECK(Config::parse(text).error() == parsed.error());
    const std::string& detail = explained.error().detail;
    FUZZ_CHECK(explained.error().code == parsed.error());
    FUZZ_CHECK(!detail.empty());
    FUZZ_CHECK(
        std::all_of(detail.begin(), detail.end(), [](char c) { return c >= 0x20 && c < 0x7f; }));
    return 0;
  }
  FUZZ_CHECK(*explained == *parsed);
  FUZZ_CHECK(Config::validate(*parsed).has_value());
  if (parsed->mode != velmorin::config::Mode::local_only) FUZZ_CHECK(parsed->remote.has_value());

  const auto again = Config::parse(write(*parsed));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  return 0;
}
