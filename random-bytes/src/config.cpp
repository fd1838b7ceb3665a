#include "velmorin/random_bytes/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <variant>
#include <vector>

#include "velmorin/random_bytes/json_members.hpp"
#include "velmorin/random_bytes/name_chars.hpp"
#include "velmorin/random_bytes/posix_file.hpp"
#include "velmorin/sealed_core/bytes.hpp"
#include "velmorin/sealed_core/json.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

#ifndef VELMORIN_ENDPOINT
#error "VELMORIN_ENDPOINT must be defined by the build"
#endif

namespace velmorin::config {

namespace {

using strict_json::Json;

std::unexpected<Problem> refused(Code code, std::string detail) {
  return std::unexpected(Problem{code, std::move(detail)});
}

// Every shape error of the file, and most bad values, are invalid_config.
std::unexpected<Problem> malformed(std::string detail) {
  return refused(Code::invalid_config, std::move(detail));
}

// The detail of a refusal that allocation failed: short enough to be kept
// inside the string itself, so making it allocates nothing.
constexpr std::string_view out_of_memory = "out of memory";

template <typename E>
constexpr std::size_t longest_word() {
  std::size_t longest = 0;
  for (E value : Words<E>::values) longest = std::max(longest, Words<E>::word(value).size());
  return longest;
}

// How much of a name a detail shows: more than the longest word the
// configuration knows, so a misspelt one is shown whole.
constexpr std::size_t shown_name_size = 32;
static_assert(longest_word<Backend>() < shown_name_size && longest_word<Mode>() < shown_name_size);

// Text taken from the file, as a detail shows it. --config may name any
// file, a private key or a token among them, so only a name (letters,
// digits, _ and -, as every key and word of the configuration is) is echoed,
// in quotes and cut after shown_name_size characters with "..." after the
// closing quote; anything else is never echoed, and `otherwise` stands in
// its place.
std::string shown(std::string_view text, std::string_view otherwise) {
  if (!all_name_chars(text)) return std::string(otherwise);
  std::string out = "\"";
  out += text.substr(0, shown_name_size);
  out += '"';
  if (text.size() > shown_name_size) out += "...";
  return out;
}

// In the place of a key or word that is not shown.
constexpr std::string_view not_a_name = "that is not a name";

// A key or word as a detail shows it.
std::string shown_key(std::string_view text) { return shown(text, not_a_name); }
// In the place of a value that is not shown.
constexpr std::string_view not_a_name_value = "a value that is not a name";

// The characters of a name and of an environment variable name, in words.
constexpr std::string_view name_chars_words = "letters, digits, _ and -";
constexpr std::string_view word_chars_words = "letters, digits and _";

// The words of E, each one allowed: "a, b or c".
template <typename E>
std::string one_of() {
  std::vector<std::string_view> words;
  for (E value : Words<E>::values) words.push_back(Words<E>::word(value));
  return listed(words, " or ");
}

// The file's own status: a regular file of at most max_file_size bytes,
// owned by us and not writable by group or others (reading is fine).
Explained<void> check_status(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return malformed("is a symbolic link, which the vault does not follow");
  if (!S_ISREG(st.st_mode)) return malformed("is not a regular file");
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_file_size) {
    return malformed("is " + std::to_string(st.st_size) + " bytes; at most " +
                     std::to_string(max_file_size) + " are allowed");
  }
  if (st.st_uid != ::geteuid()) {
    return refused(Code::unsafe_config_permissions,
                   "is owned by user " + std::to_string(st.st_uid) + ", not by you (" +
                       std::to_string(::geteuid()) + ")");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::array<char, 8> mode{};
    std::snprintf(mode.data(), mode.size(), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refused(Code::unsafe_config_permissions,
                   std::string("is writable by group or others (mode ") + mode.data() + ")");
  }
  return {};
}

std::string system_words(int error) { return std::generic_category().message(error); }

bool is_absolute(const std::filesystem::path& path) {
  const auto& text = path.native();
  return !text.empty() && text.front() == '/';
}

// A NUL byte (written \u0000 in the file) would end the path there in every
// system call and name another directory.
bool holds_nul(const std::filesystem::path& path) {
  return path.native().find('\0') != std::string::npos;
}

// An absolute path that system calls see whole. `key` names it in the file.
Explained<void> check_path(const std::filesystem::path& path, std::string_view key) {
  if (!is_absolute(path)) {
    return malformed(std::string(key) + " must be an absolute path (starting with /), not " +
                     shown(path.native(), not_a_name_value));
  }
  if (holds_nul(path)) {
    return malformed(std::string(key) +
                     " holds a NUL character (\\u0000), which would end the path there");
  }
  return {};
}

// Keys and digests use the text form of the sealed wire format: 43
// characters of canonical unpadded URL-safe base64 for 32 bytes.
bool valid_text32(std::string_view text) { return sealed_core::json::decode(text).has_value(); }

bool valid_key(std::string_view text) {
  auto bytes = sealed_core::json::decode(text);
  return bytes && std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; });
}

// "32-byte <what> written as 43 characters of unpadded URL-safe base64".
std::string text32_words(std::string_view what) {
  return std::to_string(std::tuple_size_v<sealed_core::Bytes32>) + "-byte " + std::string(what) +
         " written as " + std::to_string(sealed_core::json::text_form_size) +
         " characters of unpadded URL-safe base64";
}

// An object of the file read member by member; `where` places it in a
// detail ("at the top level", "in store").
Members members(const Json& object, std::string where) {
  return Members(object, std::move(where), Code::invalid_config, shown_key);
}

// `value` as a string; `key` names it and `holds` says what it holds.
Explained<std::string> string_of(const Json& value, const std::string& key,
                                 std::string_view holds) {
  if (auto text = strict_json::as_string(value)) return std::move(*text);
  return malformed(wrong_type(key + " must be a string (" + std::string(holds) + ")", value));
}

Explained<Store> read_store(const Json& value) {
  if (!value.is_object()) {
    return malformed(wrong_type("store must be an object such as {\"backend\": \"" +
                                    std::string(backend_name(Backend::linux_secret_service)) +
                                    "\"}",
                                value));
  }
  Members object = members(value, "in store");
  const Json* backend_value = object.required("backend");
  if (auto ok = object.complete(); !ok) return std::unexpected(std::move(ok.error()));
  auto name = string_of(*backend_value, "store.backend", one_of<Backend>());
  if (!name) return std::unexpected(std::move(name.error()));
  auto backend = from_word<Backend>(*name);
  if (!backend) {
    return malformed("unknown backend " + shown(*name, not_a_name) +
                     " in store (the backends are " + one_of<Backend>() + ")");
  }
  switch (*backend) {
    case Backend::private_file: {
      const Json* directory_value = object.required("directory");
      if (auto ok = object.done(); !ok) return std::unexpected(std::move(ok.error()));
      auto directory = string_of(*directory_value, "store.directory", "an absolute path");
      if (!directory) return std::unexpected(std::move(directory.error()));
      return PrivateFile{std::filesystem::path(std::move(*directory))};
    }
    // The other backends take no settings; anything beside `backend` is ignored.
    case Backend::windows_credential_manager: return WindowsCredentialManager{};
    case Backend::macos_keychain: return MacosKeychain{};
    case Backend::linux_secret_service: return LinuxSecretService{};
  }
  return malformed("unknown backend");
}

Explained<Pin> read_pin(const Json& value, std::size_t index) {
  const std::string where = "remote.pins[" + std::to_string(index) + "]";
  if (!value.is_object()) return malformed(wrong_type(where + " must be an object", value));
  Members object = members(value, "in " + where);
  const Json* public_key = object.required("public_key");
  const Json* digests = object.required("firmware_digests");
  if (auto ok = object.done(); !ok) return std::unexpected(std::move(ok.error()));
  auto key = string_of(
      *public_key, where + ".public_key",
      std::to_string(sealed_core::json::text_form_size) + " characters of URL-safe base64");
  if (!key) return std::unexpected(std::move(key.error()));
  if (!digests->is_array()) {
    return malformed(wrong_type(where + ".firmware_digests must be an array of strings", *digests));
  }
  Pin pin{std::move(*key), {}};
  for (const Json& item : *digests) {
    auto digest = strict_json::as_string(item);
    if (!digest)
      return malformed(wrong_type(where + ".firmware_digests must hold only strings", item));
    pin.firmware_digests.push_back(std::move(*digest));
  }
  return pin;
}

Explained<Remote> read_remote(const Json& value) {
  if (!value.is_object()) return malformed(wrong_type("remote must be an object or null", value));
  Members object = members(value, "in remote");
  const Json* url = object.required("url");
  const Json* api_key_env = object.required("api_key_env");
  const Json* pins = object.required("pins");
  if (auto ok = object.done(); !ok) return std::unexpected(std::move(ok.error()));
  auto url_text = string_of(*url, "remote.url", "the service's URL");
  if (!url_text) return std::unexpected(std::move(url_text.error()));
  auto variable =
      string_of(*api_key_env, "remote.api_key_env", "the name of an environment variable");
  if (!variable) return std::unexpected(std::move(variable.error()));
  if (!pins->is_array()) return malformed(wrong_type("remote.pins must be an array", *pins));
  Remote remote{std::move(*url_text), std::move(*variable), {}};
  for (std::size_t i = 0; i < pins->size(); ++i) {
    auto pin = read_pin((*pins)[i], i);
    if (!pin) return std::unexpected(std::move(pin.error()));
    remote.pins.push_back(std::move(*pin));
  }
  return remote;
}

std::unexpected<Problem> named_again(std::size_t index, ExtraTool tool) {
  return malformed("tools[" + std::to_string(index) + "] names " +
                   std::string(extra_tool_name(tool)) + " again; each tool is listed at most once");
}

// The `tools` list: names of extra tools, each known and given once.
Explained<std::vector<ExtraTool>> read_tools(const Json& value) {
  if (!value.is_array()) {
    return malformed(
        wrong_type("tools must be an array of tool names (" + one_of<ExtraTool>() + ")", value));
  }
  std::vector<ExtraTool> tools;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string where = "tools[" + std::to_string(i) + "]";
    auto name = string_of(value[i], where, "a tool name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto tool = from_word<ExtraTool>(*name);
    if (!tool) {
      return malformed("unknown tool " + shown(*name, not_a_name) + " in " + where +
                       " (the tools are " + one_of<ExtraTool>() + ")");
    }
    if (std::find(tools.begin(), tools.end(), *tool) != tools.end()) return named_again(i, *tool);
    tools.push_back(*tool);
  }
  return tools;
}

// The shape of the file: every level rejects unknown and missing members and
// wrong types. Values are checked afterwards by validate().
Explained<Config> read_config(std::string_view text) {
  auto doc = strict_json::parse_explained(text);
  if (!doc) return malformed(not_json(doc.error(), shown_key(doc.error().name)));
  if (!doc->is_object()) return malformed(wrong_type("the file must hold one JSON object", *doc));
  Members top = members(*doc, "at the top level");
  const Json* state_dir = top.required("state_dir");
  const Json* store_value = top.required("store");
  const Json* label_prefix = top.required("label_prefix");
  const Json* mode_value = top.required("mode");
  const Json* remote_value = top.optional("remote");
  const Json* tools_value = top.maybe("tools");
  const Json* recipes_value = top.maybe("recipes");
  if (auto ok = top.done(); !ok) return std::unexpected(std::move(ok.error()));
  auto state = string_of(*state_dir, "state_dir", "an absolute path");
  if (!state) return std::unexpected(std::move(state.error()));
  auto store = read_store(*store_value);
  if (!store) return std::unexpected(std::move(store.error()));
  auto prefix = string_of(*label_prefix, "label_prefix", name_chars_words);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto mode_text = string_of(*mode_value, "mode", one_of<Mode>());
  if (!mode_text) return std::unexpected(std::move(mode_text.error()));
  auto mode = from_word<Mode>(*mode_text);
  if (!mode) {
    return malformed("mode " + shown(*mode_text, not_a_name) + " is not one of " + one_of<Mode>());
  }
  Config config{std::filesystem::path(std::move(*state)),
                std::move(*store),
                std::move(*prefix),
                *mode,
                std::nullopt,
                {},
                std::nullopt};
  if (remote_value != nullptr) {
    auto remote = read_remote(*remote_value);
    if (!remote) return std::unexpected(std::move(remote.error()));
    config.remote = std::move(*remote);
  }
  if (tools_value != nullptr) {
    auto tools = read_tools(*tools_value);
    if (!tools) return std::unexpected(std::move(tools.error()));
    config.tools = std::move(*tools);
  }
  if (recipes_value != nullptr) {
    auto recipes = string_of(*recipes_value, "recipes", "the recipes file's absolute path");
    if (!recipes) return std::unexpected(std::move(recipes.error()));
    config.recipes = std::filesystem::path(std::move(*recipes));
  }
  return config;
}

}  // namespace

Backend backend_of(const Store& store) noexcept {
  struct Of {
    Backend operator()(const PrivateFile&) const noexcept { return Backend::private_file; }
    Backend operator()(const WindowsCredentialManager&) const noexcept {
      return Backend::windows_credential_manager;
    }
    Backend operator()(const MacosKeychain&) const noexcept { return Backend::macos_keychain; }
    Backend operator()(const LinuxSecretService&) const noexcept {
      return Backend::linux_secret_service;
    }
  };
  return std::visit(Of{}, store);
}

std::string_view backend_name(const Store& store) noexcept {
  return backend_name(backend_of(store));
}

std::string_view store_phrase(const Store& store) noexcept {
  switch (backend_of(store)) {
    case Backend::private_file: return "a private file";
    case Backend::windows_credential_manager: return "Windows Credential Manager";
    case Backend::macos_keychain: return "the macOS Keychain";
    case Backend::linux_secret_service: return "the Linux Secret Service";
  }
  return {};
}

std::string_view builtin_endpoint() { return VELMORIN_ENDPOINT; }

bool Config::offers(ExtraTool tool) const {
  return std::find(tools.begin(), tools.end(), tool) != tools.end();
}

std::string_view Config::api_key_env() const {
  return remote ? std::string_view(remote->api_key_env) : default_api_key_env;
}

Result<Config> Config::load(const std::filesystem::path& path) {
  auto config = load_with_detail(path);
  if (!config) return std::unexpected(config.error().code);
  return std::move(*config);
}

Result<Config> Config::parse(std::string_view text) {
  auto config = parse_with_detail(text);
  if (!config) return std::unexpected(config.error().code);
  return std::move(*config);
}

Status Config::validate(const Config& config) {
  auto ok = validate_with_detail(config);
  if (!ok) return std::unexpected(ok.error().code);
  return {};
}

Explained<Config> Config::load_with_detail(const std::filesystem::path& path) {
  // The checks run on the link's own status first, so that a symbolic link,
  // a device or a FIFO is refused without ever being opened.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    const int error = errno;
    return refused(Code::config_unreadable,
                   error == ENOENT ? std::string("the file does not exist")
                                   : "cannot be examined (" + system_words(error) + ")");
  }
  if (auto ok = check_status(named); !ok) return std::unexpected(std::move(ok.error()));

  // O_NOFOLLOW and O_NONBLOCK: if the name was swapped for a link or a FIFO
  // since the check, opening fails or returns at once instead of following or
  // hanging; the checks then run again on the opened descriptor, so the file
  // checked is the file read.
  // Closed on every path out of load().
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int error = errno;
    if (error == ELOOP) return malformed("is a symbolic link, which the vault does not follow");
    return refused(Code::config_unreadable, "cannot be read (" + system_words(error) + ")");
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) {
    return refused(Code::config_unreadable, "cannot be examined (" + system_words(errno) + ")");
  }
  if (auto ok = check_status(opened); !ok) return std::unexpected(std::move(ok.error()));

  // One byte more than allowed tells a file that grew since the check.
  std::string text;
  try {
    text.resize(max_file_size + 1);
  } catch (...) {
    return refused(Code::config_unreadable, std::string(out_of_memory));
  }
  std::size_t used = 0;
  while (used < text.size()) {
    ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      return refused(Code::config_unreadable, "cannot be read (" + system_words(errno) + ")");
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > max_file_size) {
    return malformed("grew past " + std::to_string(max_file_size) + " bytes while it was read");
  }
  text.resize(used);
  return parse_with_detail(text);
}

Explained<Config> Config::parse_with_detail(std::string_view text) {
  try {
    auto config = read_config(text);
    if (!config) return config;
    if (auto ok = validate_with_detail(*config); !ok) return std::unexpected(std::move(ok.error()));
    return config;
  } catch (...) {
    // Only allocation can throw here; the reader itself never does.
    return refused(Code::invalid_config, std::string(out_of_memory));
  }
}

Explained<void> Config::validate_with_detail(const Config& config) {
  if (auto ok = check_path(config.state_dir, "state_dir"); !ok) return ok;
  if (!is_name(config.label_prefix, max_label_prefix_size)) {
    return malformed("label_prefix must be 1 to " + std::to_string(max_label_prefix_size) +
                     " characters of " + std::string(name_chars_words) + ", not " +
                     shown(config.label_prefix, not_a_name_value));
  }
  if (const auto* file = std::get_if<PrivateFile>(&config.store)) {
    if (auto ok = check_path(file->directory, "store.directory"); !ok) return ok;
  }
  for (auto at = config.tools.begin(); at != config.tools.end(); ++at) {
    if (std::find(config.tools.begin(), at, *at) != at) {
      return named_again(static_cast<std::size_t>(at - config.tools.begin()), *at);
    }
  }
  if (config.recipes) {
    if (auto ok = check_path(*config.recipes, "recipes"); !ok) return ok;
  } else {
    for (std::size_t i = 0; i < config.tools.size(); ++i) {
      if (!needs_recipes(config.tools[i])) continue;
      return malformed("tools[" + std::to_string(i) + "] names " +
                       std::string(extra_tool_name(config.tools[i])) +
                       ", which needs \"recipes\": the absolute path of your recipes file");
    }
  }
  if (config.mode == Mode::local_only) return {};
  if (!config.remote) {
    return refused(Code::remote_not_configured,
                   "mode " + std::string(mode_name(config.mode)) +
                       " needs a \"remote\" section (url, api_key_env and pins)");
  }
  const Remote& remote = *config.remote;
  if (remote.url != builtin_endpoint()) {
    return refused(Code::invalid_remote_url, "remote.url must be " +
                                                 std::string(builtin_endpoint()) + ", not " +
                                                 shown(remote.url, not_a_name_value));
  }
  if (!is_name(remote.api_key_env, max_api_key_env_size, false)) {
    return malformed("remote.api_key_env must be a variable name of 1 to " +
                     std::to_string(max_api_key_env_size) + " " + std::string(word_chars_words) +
                     ", not " + shown(remote.api_key_env, not_a_name_value));
  }
  if (remote.pins.empty() || remote.pins.size() > max_pins) {
    return malformed("remote.pins must hold 1 to " + std::to_string(max_pins) + " pins, not " +
                     std::to_string(remote.pins.size()));
  }
  for (std::size_t i = 0; i < remote.pins.size(); ++i) {
    const Pin& pin = remote.pins[i];
    const std::string where = "remote.pins[" + std::to_string(i) + "]";
    if (!valid_key(pin.public_key)) {
      return refused(Code::invalid_pin, where + ".public_key must be a " + text32_words("key") +
                                            " (and not all zeros)");
    }
    if (pin.firmware_digests.empty() || pin.firmware_digests.size() > max_firmware_digests) {
      return refused(Code::invalid_pin, where + ".firmware_digests must hold 1 to " +
                                            std::to_string(max_firmware_digests) +
                                            " digests, not " +
                                            std::to_string(pin.firmware_digests.size()));
    }
    for (std::size_t k = 0; k < pin.firmware_digests.size(); ++k) {
      if (!valid_text32(pin.firmware_digests[k])) {
        return refused(Code::invalid_pin, where + ".firmware_digests[" + std::to_string(k) +
                                              "] must be a " + text32_words("digest"));
      }
    }
  }
  return {};
}

}  // namespace velmorin::config
