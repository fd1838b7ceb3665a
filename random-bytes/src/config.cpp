#include "velmorin/random_bytes/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <variant>

#include "velmorin/random_bytes/journal.hpp"
#include "velmorin/random_bytes/name_chars.hpp"
#include "velmorin/random_bytes/posix_file.hpp"
#include "velmorin/random_bytes/storage.hpp"
#include "velmorin/sealed_core/json.hpp"
#include "velmorin/sealed_core/strict_json.hpp"

#ifndef VELMORIN_ENDPOINT
#error "VELMORIN_ENDPOINT must be defined by the build"
#endif

namespace velmorin::config {

namespace {

using strict_json::Json;

// The file checks on a status: a regular file of at most max_file_size bytes,
// owned by us and not writable by group or others (reading is fine).
Status check_status(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uintmax_t>(st.st_size) > max_file_size) {
    return std::unexpected(Code::invalid_config);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_uid != ::geteuid()) {
    return std::unexpected(Code::unsafe_config_permissions);
  }
  return {};
}

bool is_absolute(const std::filesystem::path& path) {
  const auto& text = path.native();
  return !text.empty() && text.front() == '/';
}

// An absolute path that system calls see whole: a NUL byte (written \u0000 in
// the file) would end the path there and name another directory.
bool is_usable_path(const std::filesystem::path& path) {
  return is_absolute(path) && path.native().find('\0') == std::string::npos;
}

// Every record names its secret's file in the receipt, escaped as JSON: a
// control character takes six bytes, a byte that is not UTF-8 three (as
// U+FFFD). A directory whose longest secret reference would make a record
// larger than any reader accepts could write a record that ends every later
// scan, so it is refused here, before anything is saved.
bool fits_records(const PrivateFile& store) {
  const std::string longest_entry = storage::entry_name(
      std::string(journal::max_label_size, 'a'), std::numeric_limits<std::uint64_t>::max());
  const std::string reference = storage::private_reference(store.directory, longest_entry);
  return journal::largest_record_size(reference) <= journal::max_record_size;
}

// Keys and digests use the text form of the sealed wire format: 43
// characters of canonical unpadded URL-safe base64 for 32 bytes.
bool valid_text32(std::string_view text) { return sealed_core::json::decode(text).has_value(); }

bool valid_key(std::string_view text) {
  auto bytes = sealed_core::json::decode(text);
  return bytes && std::any_of(bytes->begin(), bytes->end(), [](std::uint8_t b) { return b != 0; });
}

// Every shape error of the file is invalid_config.
std::unexpected<Code> malformed() { return std::unexpected(Code::invalid_config); }

Result<std::string> string_member(strict_json::Object& object, std::string_view name) {
  const Json* value = object.get(name);
  if (value == nullptr) return malformed();
  auto text = strict_json::as_string(*value);
  if (!text) return malformed();
  return std::move(*text);
}

Result<std::vector<std::string>> string_array(const Json& value) {
  if (!value.is_array()) return malformed();
  std::vector<std::string> out;
  for (const Json& item : value) {
    auto text = strict_json::as_string(item);
    if (!text) return malformed();
    out.push_back(std::move(*text));
  }
  return out;
}

Result<Store> read_store(const Json& value) {
  strict_json::Object object(value);
  if (!object.valid()) return malformed();
  auto name = string_member(object, "backend");
  if (!name) return malformed();
  auto backend = from_word<Backend>(*name);
  if (!backend) return malformed();
  switch (*backend) {
    case Backend::private_file: {
      auto directory = string_member(object, "directory");
      if (!directory || !object.only_known()) return malformed();
      return PrivateFile{std::filesystem::path(*directory)};
    }
    // The other backends take no settings; anything beside `backend` is ignored.
    case Backend::windows_credential_manager: return WindowsCredentialManager{};
    case Backend::macos_keychain: return MacosKeychain{};
    case Backend::linux_secret_service: return LinuxSecretService{};
  }
  return malformed();
}

Result<Pin> read_pin(const Json& value) {
  strict_json::Object object(value);
  if (!object.valid()) return malformed();
  auto public_key = string_member(object, "public_key");
  const Json* digests = object.get("firmware_digests");
  if (!public_key || digests == nullptr || !object.only_known()) return malformed();
  auto list = string_array(*digests);
  if (!list) return malformed();
  return Pin{std::move(*public_key), std::move(*list)};
}

Result<Remote> read_remote(const Json& value) {
  strict_json::Object object(value);
  if (!object.valid()) return malformed();
  auto url = string_member(object, "url");
  auto api_key_env = string_member(object, "api_key_env");
  const Json* pins = object.get("pins");
  if (!url || !api_key_env || pins == nullptr || !pins->is_array() || !object.only_known()) {
    return malformed();
  }
  Remote remote{std::move(*url), std::move(*api_key_env), {}};
  for (const Json& item : *pins) {
    auto pin = read_pin(item);
    if (!pin) return std::unexpected(pin.error());
    remote.pins.push_back(std::move(*pin));
  }
  return remote;
}

// The shape of the file: every level rejects unknown and missing members and
// wrong types. Values are checked afterwards by validate().
Result<Config> read_config(std::string_view text) {
  auto doc = strict_json::parse(text);
  if (!doc) return malformed();
  strict_json::Object top(*doc);
  if (!top.valid()) return malformed();
  auto state_dir = string_member(top, "state_dir");
  const Json* store_value = top.get("store");
  auto label_prefix = string_member(top, "label_prefix");
  auto mode_text = string_member(top, "mode");
  const Json* remote_value = top.get_non_null("remote");
  if (!state_dir || store_value == nullptr || !label_prefix || !mode_text || !top.only_known()) {
    return malformed();
  }
  auto store = read_store(*store_value);
  auto mode = from_word<Mode>(*mode_text);
  if (!store) return std::unexpected(store.error());
  if (!mode) return malformed();
  Config config{std::filesystem::path(*state_dir), std::move(*store), std::move(*label_prefix),
                *mode, std::nullopt};
  if (remote_value != nullptr) {
    auto remote = read_remote(*remote_value);
    if (!remote) return std::unexpected(remote.error());
    config.remote = std::move(*remote);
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

std::string_view Config::api_key_env() const {
  return remote ? std::string_view(remote->api_key_env) : default_api_key_env;
}

Result<Config> Config::load(const std::filesystem::path& path) {
  // The checks run on the link's own status first, so that a symbolic link,
  // a device or a FIFO is refused without ever being opened.
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return std::unexpected(Code::config_unreadable);
  if (auto ok = check_status(named); !ok) return std::unexpected(ok.error());

  // O_NOFOLLOW and O_NONBLOCK: if the name was swapped for a link or a FIFO
  // since the check, opening fails or returns at once instead of following or
  // hanging; the checks then run again on the opened descriptor, so the file
  // checked is the file read.
  // Closed on every path out of load().
  posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    return std::unexpected(errno == ELOOP ? Code::invalid_config : Code::config_unreadable);
  }
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return std::unexpected(Code::config_unreadable);
  if (auto ok = check_status(opened); !ok) return std::unexpected(ok.error());

  // One byte more than allowed tells a file that grew since the check.
  std::string text;
  try {
    text.resize(max_file_size + 1);
  } catch (...) {
    return std::unexpected(Code::config_unreadable);
  }
  std::size_t used = 0;
  while (used < text.size()) {
    ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(Code::config_unreadable);
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  if (used > max_file_size) return std::unexpected(Code::invalid_config);
  text.resize(used);
  return parse(text);
}

Result<Config> Config::parse(std::string_view text) {
  Result<Config> config = std::unexpected(Code::invalid_config);
  try {
    config = read_config(text);
  } catch (...) {
    // Only allocation can throw here; the reader itself never does.
    return std::unexpected(Code::invalid_config);
  }
  if (!config) return std::unexpected(config.error());
  if (auto ok = validate(*config); !ok) return std::unexpected(ok.error());
  return std::move(*config);
}

Status Config::validate(const Config& config) {
  if (!is_usable_path(config.state_dir)) return std::unexpected(Code::invalid_config);
  if (!is_name(config.label_prefix, max_label_prefix_size)) return std::unexpected(Code::invalid_config);
  if (const auto* file = std::get_if<PrivateFile>(&config.store);
      file && (!is_usable_path(file->directory) || !fits_records(*file))) {
    return std::unexpected(Code::invalid_config);
  }
  if (config.mode == Mode::local_only) return {};
  if (!config.remote) return std::unexpected(Code::remote_not_configured);
  const Remote& remote = *config.remote;
  if (remote.url != builtin_endpoint()) return std::unexpected(Code::invalid_remote_url);
  if (!is_name(remote.api_key_env, max_api_key_env_size, false)) return std::unexpected(Code::invalid_config);
  if (remote.pins.empty() || remote.pins.size() > 16) return std::unexpected(Code::invalid_config);
  for (const Pin& pin : remote.pins) {
    if (!valid_key(pin.public_key)) return std::unexpected(Code::invalid_pin);
    if (pin.firmware_digests.empty() || pin.firmware_digests.size() > 16) {
      return std::unexpected(Code::invalid_pin);
    }
    for (const std::string& digest : pin.firmware_digests) {
      if (!valid_text32(digest)) return std::unexpected(Code::invalid_pin);
    }
  }
  return {};
}

}  // namespace velmorin::config
