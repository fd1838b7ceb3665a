#pragma once
// Secret stores: save a new secret (never overwriting), read it back, delete
// it. Private files in an owner-only directory, or the Linux Secret Service.
// Every operation starts from the configuration and the entry name. The
// Secret Service store goes through a secret_service::Client: a process that
// makes many calls (the MCP server) passes its one long-lived client; the
// forms without one use a client of their own for the one call and keep
// nothing open afterwards.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/secret_service.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::storage {

// The service name of every Secret Service item this vault writes.
inline constexpr std::string_view service_name = "velmorin-vault";

enum class Error {
  out_of_bounds,     // entry name or size, or a relative private-file directory
  unsafe_directory,  // the private-file directory is unsafe or unreadable
  not_available,     // the backend does not exist on this system
  failed,            // the store operation failed
  missing,           // read and delete: no such entry
};

struct Receipt {
  std::string reference;
  std::string backend;
  std::optional<std::string> store_name;
  bool operator==(const Receipt&) const = default;
};

enum class Removed { deleted, already_gone };

// label + "#" + version in decimal.
[[nodiscard]] std::string entry_name(std::string_view label, std::uint64_t version);

// directory / (entry + ".key") after checking the directory (absolute, a real
// directory of the effective user with no group or other bits).
[[nodiscard]] std::expected<std::filesystem::path, Error> private_path(
    const std::filesystem::path& directory, std::string_view entry);

// Saves 1 to 64 bytes under a new entry. Blocking.
[[nodiscard]] std::expected<Receipt, Error> save(const config::Store& store, std::string_view entry,
                                                 std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<Receipt, Error> save(const config::Store& store,
                                                 secret_service::Client& client,
                                                 std::string_view entry,
                                                 std::span<const std::uint8_t> bytes);
// Reads an entry back. Error::missing when it does not exist.
[[nodiscard]] std::expected<SecretBuffer, Error> read(const config::Store& store,
                                                      std::string_view entry);
[[nodiscard]] std::expected<SecretBuffer, Error> read(const config::Store& store,
                                                      secret_service::Client& client,
                                                      std::string_view entry);
// Deletes an entry; a missing entry is Removed::already_gone.
[[nodiscard]] std::expected<Removed, Error> remove(const config::Store& store,
                                                   std::string_view entry);
[[nodiscard]] std::expected<Removed, Error> remove(const config::Store& store,
                                                   secret_service::Client& client,
                                                   std::string_view entry);

}  // namespace velmorin::storage
