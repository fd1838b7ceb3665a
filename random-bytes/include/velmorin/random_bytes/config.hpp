#pragma once
// The configuration file: where the journal lives, which store keeps the
// bytes, the label prefix agents must use, the entropy mode and the remote
// service settings. Loaded once per process and immutable afterwards.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmorin/random_bytes/error.hpp"

namespace velmorin::config {

// The configuration file may hold at most this many bytes.
inline constexpr std::size_t max_file_size = 16384;
// The longest label prefix and API key variable name a configuration may give.
inline constexpr std::size_t max_label_prefix_size = 64;
inline constexpr std::size_t max_api_key_env_size = 100;
// The most pins a remote section may list, and firmware digests a pin may.
inline constexpr std::size_t max_pins = 16;
inline constexpr std::size_t max_firmware_digests = 16;

// Why a configuration is refused. The code is all that agents, the server
// and every other caller see; the detail is for the owner's `check`: one
// sentence naming what is wrong (which key, what was expected, or the line
// and column where the JSON breaks). The file may be any file, so text
// from it appears in the detail only as a short name, and never otherwise.
struct Problem {
  Code code;
  std::string detail;
};

template <typename T>
using Explained = std::expected<T, Problem>;

struct PrivateFile {
  std::filesystem::path directory;
  bool operator==(const PrivateFile&) const = default;
};
struct WindowsCredentialManager {
  bool operator==(const WindowsCredentialManager&) const = default;
};
struct MacosKeychain {
  bool operator==(const MacosKeychain&) const = default;
};
struct LinuxSecretService {
  bool operator==(const LinuxSecretService&) const = default;
};

// Where secret bytes are stored. Only PrivateFile and LinuxSecretService can
// store anything on Linux; the other two load but fail at every store call.
using Store =
    std::variant<PrivateFile, WindowsCredentialManager, MacosKeychain, LinuxSecretService>;

// The store backends, one for each alternative of Store and in its order.
// Receipts and journal records name the backend that saved a secret.
enum class Backend {
  private_file,
  windows_credential_manager,
  macos_keychain,
  linux_secret_service
};

inline constexpr std::array all_backends{Backend::private_file, Backend::windows_credential_manager,
                                         Backend::macos_keychain, Backend::linux_secret_service};

// The backend name as written in the file and in records ("private_file", ...).
[[nodiscard]] constexpr std::string_view backend_name(Backend backend) noexcept {
  switch (backend) {
    case Backend::private_file: return "private_file";
    case Backend::windows_credential_manager: return "windows_credential_manager";
    case Backend::macos_keychain: return "macos_keychain";
    case Backend::linux_secret_service: return "linux_secret_service";
  }
  return {};
}

[[nodiscard]] Backend backend_of(const Store& store) noexcept;
[[nodiscard]] std::string_view backend_name(const Store& store) noexcept;
// The phrase used in tool descriptions and hints ("a private file", ...).
[[nodiscard]] std::string_view store_phrase(const Store& store) noexcept;

enum class Mode { local_only, remote_required, remote_preferred };

inline constexpr std::array all_modes{Mode::local_only, Mode::remote_required,
                                      Mode::remote_preferred};

[[nodiscard]] constexpr std::string_view mode_name(Mode mode) noexcept {
  switch (mode) {
    case Mode::local_only: return "local_only";
    case Mode::remote_required: return "remote_required";
    case Mode::remote_preferred: return "remote_preferred";
  }
  return {};
}

// The tools a server offers beyond get_random_bytes and list_secrets, each
// turned on by its name in the configuration's `tools` list. Without one the
// server offers exactly those two.
enum class ExtraTool { get_public_key, list_recipes, use_secret };

inline constexpr std::array all_extra_tools{ExtraTool::get_public_key, ExtraTool::list_recipes,
                                            ExtraTool::use_secret};

[[nodiscard]] constexpr std::string_view extra_tool_name(ExtraTool tool) noexcept {
  switch (tool) {
    case ExtraTool::get_public_key: return "get_public_key";
    case ExtraTool::list_recipes: return "list_recipes";
    case ExtraTool::use_secret: return "use_secret";
  }
  return {};
}

// Whether `tool` reads the recipes file, so that a configuration naming it
// must give one.
[[nodiscard]] constexpr bool needs_recipes(ExtraTool tool) noexcept {
  return tool == ExtraTool::list_recipes || tool == ExtraTool::use_secret;
}

struct Pin {
  std::string public_key;                     // text form of a 32-byte X25519 key
  std::vector<std::string> firmware_digests;  // text forms of 32-byte digests
  bool operator==(const Pin&) const = default;
};

struct Remote {
  std::string url;
  std::string api_key_env;
  std::vector<Pin> pins;
  bool operator==(const Remote&) const = default;
};

// Name of the API-key variable shown in descriptions and hints when the
// configuration has no remote settings.
inline constexpr std::string_view default_api_key_env = "VELMORIN_API_KEY";

// The service endpoint built into the program; `Remote::url` must equal it.
[[nodiscard]] std::string_view builtin_endpoint();

struct Config {
  std::filesystem::path state_dir;
  Store store;
  std::string label_prefix;
  Mode mode = Mode::local_only;
  std::optional<Remote> remote;
  // The extra tools turned on, each at most once, in the order the file
  // lists them; empty when the file has no `tools`.
  std::vector<ExtraTool> tools;
  // The owner's recipes file (absolute), when the file names one. It may be
  // given before the tools that read it are turned on, so that recipes can
  // be approved first.
  std::optional<std::filesystem::path> recipes;

  // Whether `tool` is turned on.
  [[nodiscard]] bool offers(ExtraTool tool) const;

  // Reads, parses and validates the file at `path`. The path's own status
  // (a symbolic link is not followed) is checked before anything is opened;
  // the file is then opened without following a link and checked again on
  // the opened descriptor, so the file checked is the file read.
  // Failures: config_unreadable, invalid_config, unsafe_config_permissions,
  // and every code of validate().
  [[nodiscard]] static Result<Config> load(const std::filesystem::path& path);

  // Parses the text of a configuration file (no file checks) and validates it.
  [[nodiscard]] static Result<Config> parse(std::string_view text);

  // Pure check of the values, in a fixed order; the first failing check
  // decides the code: invalid_config (a tool named twice among them, a
  // recipes path that is not absolute, or a recipes tool without one),
  // remote_not_configured, invalid_remote_url or invalid_pin.
  [[nodiscard]] static Status validate(const Config& config);

  // load(), parse() and validate(), telling why they refuse; the code of a
  // refusal is always the one the function without detail returns.
  [[nodiscard]] static Explained<Config> load_with_detail(const std::filesystem::path& path);
  [[nodiscard]] static Explained<Config> parse_with_detail(std::string_view text);
  [[nodiscard]] static Explained<void> validate_with_detail(const Config& config);

  // The API-key variable name: remote->api_key_env, or default_api_key_env.
  [[nodiscard]] std::string_view api_key_env() const;

  bool operator==(const Config&) const = default;
};

}  // namespace velmorin::config

namespace velmorin {

template <>
struct Words<config::Backend> {
  static constexpr const auto& values = config::all_backends;
  static constexpr std::string_view word(config::Backend backend) noexcept {
    return config::backend_name(backend);
  }
};
static_assert(lists_every_value<config::Backend>());

template <>
struct Words<config::ExtraTool> {
  static constexpr const auto& values = config::all_extra_tools;
  static constexpr std::string_view word(config::ExtraTool tool) noexcept {
    return config::extra_tool_name(tool);
  }
};
static_assert(lists_every_value<config::ExtraTool>());

template <>
struct Words<config::Mode> {
  static constexpr const auto& values = config::all_modes;
  static constexpr std::string_view word(config::Mode mode) noexcept {
    return config::mode_name(mode);
  }
};
static_assert(lists_every_value<config::Mode>());

}  // namespace velmorin
