/*
 * Reads a configuration file's text and returns one sentence naming its first problem, or nothing
 * when no problem is found. The text goes through four stages in order: a byte-order-mark check, a
 * strict JSON parse that also rejects repeated keys, `check_shape` for keys, types and known
 * words, and then `check_values` for paths, names, counts and key encodings. The first stage that
 * finds a problem ends the diagnosis, so the owner sees one problem at a time. Text copied from
 * the file into a finding passes through `shown`, so only name-like text is ever echoed back.
 */
#include "cli/config_diagnosis.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/name_chars.hpp"
#include "velmorin/sealed_core/json.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

namespace velmorin::cli {

namespace {

using Json = nlohmann::json;

// How much of a name a finding shows: more than the longest key or word the
// configuration knows (26 characters), so a misspelt one is shown whole.
constexpr std::size_t shown_name_size = 32;

// Text taken from the file, as a finding shows it. --config may name any
// file, a private key or a token among them, so only a name (letters,
// digits, _ and -, as every key and word of the configuration is) is echoed,
// in quotes and cut after shown_name_size characters with "..." after the
// closing quote; anything else is never echoed, and `otherwise` stands in
// its place.
std::string shown(std::string_view text, std::string_view otherwise) {
  // Example: a 40-character name is shown as a quote, its first 32 characters, a quote, and then
  // "...". A name of 32 characters or fewer is shown whole, with no ellipsis.
  if (!all_name_chars(text)) return std::string(otherwise);
  std::string out = "\"";
  out += text.substr(0, shown_name_size);
  out += '"';
  if (text.size() > shown_name_size) out += "...";
  return out;
}

// In the place of a key or word that is not shown.
constexpr std::string_view not_a_name = "that is not a name";
// In the place of a value that is not shown.
constexpr std::string_view not_a_name_value = "a value that is not a name";

// This quotes text without filtering it, so it is used only for keys that this code itself
// supplies, never for text read from the file.
std::string in_quotes(std::string_view text) {
  std::string out = "\"";
  out += text;
  out += '"';
  return out;
}

// Example: {"url", "api_key_env", "pins"} becomes "url, api_key_env and pins". One word is
// returned alone, and an empty list gives an empty string.
std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " and " : ", ";
    out += words[i];
  }
  return out;
}

// Every value type not listed, which covers signed, unsigned and floating numbers, is reported as
// "a number".
std::string_view type_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::object: return "an object";
    case Json::value_t::array: return "an array";
    case Json::value_t::string: return "a string";
    default: return "a number";
  }
}

// Line and column (both from 1) of the byte at 1-based position `byte`.
std::pair<std::size_t, std::size_t> position(std::string_view text, std::size_t byte) {
  const std::size_t before = std::min(byte == 0 ? 0 : byte - 1, text.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return {line, before - line_start + 1};
}

// The parser's own words without its prefix and without what they tell of
// the text: the echo of what it had read ("last read: ...") and which control
// character it met (the line and column already say where).
std::string parser_words(std::string_view what) {
  // Everything up to the first ": " is dropped, which removes the exception's tag and its own
  // position text; the line and column are computed separately.
  auto colon = what.find(": ");
  std::string words(colon == std::string_view::npos ? what : what.substr(colon + 2));
  // The echoed input is cut from "; last read: " up to the following "; expected", or to the end
  // if there is none, because the echo could repeat secret text from the file.
  const auto echo = words.find("; last read: ");
  if (echo != std::string::npos) {
    const auto expected = words.find("; expected", echo + 1);
    words.erase(echo, expected == std::string::npos ? std::string::npos : expected - echo);
  }
  const auto control = words.find("control character U+");
  // The phrase naming the control character is replaced up to the next ';', or to the end of the
  // message.
  if (control != std::string::npos) {
    const auto end = words.find(';', control);
    words.replace(control, end == std::string::npos ? std::string::npos : end - control,
                  "a control character, which must be escaped");
  }
  return words;
}

// Builds findings about one JSON object. `where_` is the phrase placing that object in the file,
// such as "in store" or "in remote.pins[0]".
class Reader {
 public:
  explicit Reader(std::string where) : where_(std::move(where)) {}

  // Each key of `object` must be in `allowed`.
  std::optional<std::string> unknown_keys(const Json& object,
                                          const std::vector<std::string_view>& allowed) const {
    // Object keys come out in nlohmann::json's default sorted order, so when there are several
    // unknown keys, the alphabetically first one is reported.
    for (const auto& [key, value] : object.items()) {
      if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
        return std::string("unknown key ") + shown(key, not_a_name) + " " + where_ + " (the keys are " +
               join(allowed) + ")";
      }
    }
    return std::nullopt;
  }

  // This checks only that the key is present. Its type is checked separately, by `must_be_string`
  // and the like.
  std::optional<std::string> missing(const Json& object, std::string_view key) const {
    if (object.contains(key)) return std::nullopt;
    return std::string("missing key ") + in_quotes(key) + " " + where_;
  }

 private:
  std::string where_;
};

// `name` is the dotted path of the value and `what` describes what it should hold. Example: a
// number for state_dir gives "state_dir must be a string (an absolute path), not a number".
std::optional<std::string> must_be_string(const Json& value, std::string_view name,
                                          std::string_view what) {
  if (value.is_string()) return std::nullopt;
  std::string out(name);
  out += " must be a string (";
  out += what;
  out += "), not ";
  out += type_name(value);
  return out;
}

// A path is absolute here only if it starts with '/', so an empty path fails.
bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

constexpr std::string_view modes = "local_only, remote_required or remote_preferred";
constexpr std::string_view backends =
    "private_file, linux_secret_service, macos_keychain or windows_credential_manager";

std::optional<std::string> check_store(const Json& store) {
  if (!store.is_object()) {
    return std::string("store must be an object such as {\"backend\": \"linux_secret_service\"}, not ") +
           std::string(type_name(store));
  }
  const Reader reader("in store");
  if (auto m = reader.missing(store, "backend")) return m;
  // Indexing a const JSON object with a key it lacks is undefined in nlohmann::json, so the
  // `missing` check just above must run first. The same holds for each later lookup.
  const Json& backend = store["backend"];
  if (auto s = must_be_string(backend, "store.backend", backends)) return s;
  const auto name = backend.get<std::string>();
  if (name == "private_file") {
    // Only `private_file` has its extra keys checked. The three platform backends accept a store
    // object with any other keys.
    if (auto u = reader.unknown_keys(store, {"backend", "directory"})) return u;
    if (auto m = reader.missing(store, "directory")) return m;
    if (auto s = must_be_string(store["directory"], "store.directory", "an absolute path")) {
      return s;
    }
    return std::nullopt;
  }
  if (name == "linux_secret_service" || name == "macos_keychain" ||
      name == "windows_credential_manager") {
    return std::nullopt;
  }
  // The unknown backend's name is echoed through `shown`, so a value that is not a name is
  // replaced by "that is not a name".
  return std::string("unknown backend ") + shown(name, not_a_name) + " in store (the backends are " +
         std::string(backends) + ")";
}

// This runs only for a present, non-null remote. It checks keys and types only; the URL's value,
// the pin counts and the key encodings are left to `check_values`.
std::optional<std::string> check_remote(const Json& remote) {
  if (!remote.is_object()) {
    return std::string("remote must be an object or null, not ") + std::string(type_name(remote));
  }
  const Reader reader("in remote");
  if (auto u = reader.unknown_keys(remote, {"url", "api_key_env", "pins"})) return u;
  // All three keys are required, and each is checked only after unknown keys have been ruled out.
  for (std::string_view key : {"url", "api_key_env", "pins"}) {
    if (auto m = reader.missing(remote, key)) return m;
  }
  if (auto s = must_be_string(remote["url"], "remote.url", "the service's URL")) return s;
  if (auto s = must_be_string(remote["api_key_env"], "remote.api_key_env",
                              "the name of an environment variable")) {
    return s;
  }
  const Json& pins = remote["pins"];
  if (!pins.is_array()) return std::string("remote.pins must be an array, not ") + std::string(type_name(pins));
  for (std::size_t i = 0; i < pins.size(); ++i) {
    const Json& pin = pins[i];
    const std::string where = std::string("remote.pins[") + std::to_string(i) + "]";
    if (!pin.is_object()) return where + " must be an object, not " + std::string(type_name(pin));
    const Reader pin_reader(std::string("in ") + where);
    if (auto u = pin_reader.unknown_keys(pin, {"public_key", "firmware_digests"})) return u;
    for (std::string_view key : {"public_key", "firmware_digests"}) {
      if (auto m = pin_reader.missing(pin, key)) return m;
    }
    if (auto s = must_be_string(pin["public_key"], where + ".public_key",
                                "43 characters of URL-safe base64")) {
      return s;
    }
    const Json& digests = pin["firmware_digests"];
    if (!digests.is_array()) {
      return where + ".firmware_digests must be an array of strings, not " +
             std::string(type_name(digests));
    }
    // Only each digest's type is checked here. Its encoding is checked later, in `check_values`.
    for (const Json& digest : digests) {
      if (!digest.is_string()) {
        return where + ".firmware_digests must hold only strings, not " +
               std::string(type_name(digest));
      }
    }
  }
  return std::nullopt;
}

// The shape: keys, types and the words of `mode` and `backend`.
std::optional<std::string> check_shape(const Json& top) {
  if (!top.is_object()) {
    return std::string("the file must hold one JSON object, not ") + std::string(type_name(top));
  }
  const Reader reader("at the top level");
  if (auto u = reader.unknown_keys(top, {"state_dir", "store", "label_prefix", "mode", "remote"})) {
    return u;
  }
  for (std::string_view key : {"state_dir", "store", "label_prefix", "mode"}) {
    if (auto m = reader.missing(top, key)) return m;
  }
  if (auto s = must_be_string(top["state_dir"], "state_dir", "an absolute path")) return s;
  if (auto s = check_store(top["store"])) return s;
  if (auto s = must_be_string(top["label_prefix"], "label_prefix", "letters, digits, _ and -")) {
    return s;
  }
  if (auto s = must_be_string(top["mode"], "mode", modes)) return s;
  const auto mode = top["mode"].get<std::string>();
  if (mode != "local_only" && mode != "remote_required" && mode != "remote_preferred") {
    return std::string("mode ") + shown(mode, not_a_name) + " is not one of " + std::string(modes);
  }
  if (top.contains("remote") && !top["remote"].is_null()) {
    if (auto s = check_remote(top["remote"])) return s;
  }
  return std::nullopt;
}

// The result is true when the shared decoder accepts the text and, if `nonzero` is set, at least
// one decoded byte is not zero.
bool valid_text32(const std::string& text, bool nonzero) {
  auto bytes = sealed_core::json::decode(text);
  if (!bytes) return false;
  return !nonzero || std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b; });
}

// The values, in the loader's order of checks.
std::optional<std::string> check_values(const Json& top) {
  const auto state_dir = top["state_dir"].get<std::string>();
  if (!is_absolute(state_dir)) {
    return std::string("state_dir must be an absolute path (starting with /), not ") +
           shown(state_dir, not_a_name_value);
  }
  const auto prefix = top["label_prefix"].get<std::string>();
  if (!is_name(prefix, config::max_label_prefix_size)) {
    return std::string("label_prefix must be 1 to 64 characters of letters, digits, _ and -, not ") +
           shown(prefix, not_a_name_value);
  }
  const Json& store = top["store"];
  if (store["backend"] == "private_file") {
    const auto directory = store["directory"].get<std::string>();
    if (!is_absolute(directory)) {
      return std::string("store.directory must be an absolute path (starting with /), not ") +
             shown(directory, not_a_name_value);
    }
  }
  const auto mode = top["mode"].get<std::string>();
  // A local_only configuration ends here. Any remote section it has was shape-checked, but its
  // values are not checked.
  if (mode == "local_only") return std::nullopt;
  if (!top.contains("remote") || top["remote"].is_null()) {
    // `mode` is echoed without `shown` because at this point it can only be remote_required or
    // remote_preferred.
    return std::string("mode ") + mode + " needs a \"remote\" section (url, api_key_env and pins)";
  }
  const Json& remote = top["remote"];
  const auto url = remote["url"].get<std::string>();
  // The URL must equal the built-in endpoint exactly. Any other text, even one that differs only
  // in letter case or a trailing slash, is refused.
  if (url != config::builtin_endpoint()) {
    return std::string("remote.url must be ") + std::string(config::builtin_endpoint()) + ", not " +
           shown(url, not_a_name_value);
  }
  const auto env = remote["api_key_env"].get<std::string>();
  if (!is_name(env, config::max_api_key_env_size, false)) {
    return std::string("remote.api_key_env must be a variable name of 1 to 100 letters, digits and _, not ") +
           shown(env, not_a_name_value);
  }
  const Json& pins = remote["pins"];
  // The pin count must be between 1 and 16. Example: 17 pins gives "remote.pins must hold 1 to 16
  // pins, not 17".
  if (pins.empty() || pins.size() > 16) {
    return std::string("remote.pins must hold 1 to 16 pins, not ") + std::to_string(pins.size());
  }
  for (std::size_t i = 0; i < pins.size(); ++i) {
    const std::string where = std::string("remote.pins[") + std::to_string(i) + "]";
    if (!valid_text32(pins[i]["public_key"].get<std::string>(), true)) {
      return where +
             ".public_key must be a 32-byte key written as 43 characters of unpadded URL-safe "
             "base64 (and not all zeros)";
    }
    const Json& digests = pins[i]["firmware_digests"];
    // Each pin must hold 1 to 16 digests, and an empty digest list is refused here, not in
    // `check_shape`.
    if (digests.empty() || digests.size() > 16) {
      return where + ".firmware_digests must hold 1 to 16 digests, not " +
             std::to_string(digests.size());
    }
    for (std::size_t k = 0; k < digests.size(); ++k) {
      // Digests are not required to be nonzero, unlike public keys, which `valid_text32` checks
      // with `nonzero` set to true.
      if (!valid_text32(digests[k].get<std::string>(), false)) {
        return where + ".firmware_digests[" + std::to_string(k) +
               "] must be a 32-byte digest written as 43 characters of unpadded URL-safe base64";
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> diagnose_config(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return "the file starts with a byte-order mark; save it as UTF-8 without one";
  }
  Json top;
  try {
    // The repeated-name exception is caught before the general parse error so that a duplicate key
    // is reported as such. Any other exception from parsing gives the generic sentence.
    top = strict_json::parse_unique_names(text);
  } catch (const strict_json::RepeatedName& key) {
    return std::string("repeated key ") + shown(key.name, not_a_name) +
           " (each key may appear once per object)";
  } catch (const Json::parse_error& error) {
    // The parser's byte position is 1-based, which is the convention `position` expects.
    const auto [line, column] = position(text, error.byte);
    return std::string("JSON syntax error at line ") + std::to_string(line) + ", column " +
           std::to_string(column) + ": " + parser_words(error.what());
  } catch (...) {
    return "the file is not valid JSON";
  }
  try {
    if (auto reason = check_shape(top)) return reason;
    return check_values(top);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace velmorin::cli
