#pragma once
// The configuration file: where the journal lives, which store keeps the
// bytes, the label prefix agents must use, the entropy mode and the remote
// service settings. Loaded once per process and immutable afterwards.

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
using Store = std::variant<PrivateFile, WindowsCredentialManager, MacosKeychain, LinuxSecretService>;

// The backend name as written in the file ("private_file", ...).
[[nodiscard]] std::string_view backend_name(const Store& store);
// The phrase used in tool descriptions and hints ("a private file", ...).
[[nodiscard]] std::string_view store_phrase(const Store& store);

enum class Mode { local_only, remote_required, remote_preferred };

[[nodiscard]] std::string_view mode_name(Mode mode);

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
  // decides the code: invalid_config, remote_not_configured,
  // invalid_remote_url or invalid_pin.
  [[nodiscard]] static Status validate(const Config& config);

  // The API-key variable name: remote->api_key_env, or default_api_key_env.
  [[nodiscard]] std::string_view api_key_env() const;

  bool operator==(const Config&) const = default;
};

}  // namespace velmorin::config
