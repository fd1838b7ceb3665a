#pragma once
// Secret stores: save a new secret (never overwriting), read it back, delete
// it. Private files in an owner-only directory, or the Linux Secret Service.
// Every operation starts from the configuration and the entry name. A
// private-file operation opens its directory once, works relative to it
// (PrivateDirectory) and keeps nothing open afterwards. The Secret Service
// store goes through the caller's secret_service::Keyring, one long-lived
// client for every call a process makes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmorin/random_bytes/config.hpp"
#include "velmorin/random_bytes/input_limits.hpp"
#include "velmorin/random_bytes/posix_file.hpp"
#include "velmorin/random_bytes/secret_service.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::storage {

// The service name of every Secret Service item this vault writes.
inline constexpr std::string_view service_name = "velmorin-vault";

// A secret holds 1 to `max_size` bytes: input_limits::max_n for what the vault
// makes, unless the record says otherwise (journal::max_stored_n). Saves and
// private-file reads take that bound; nothing larger than
// input_limits::max_imported_n is ever allowed.

enum class StoreError {
  out_of_bounds,     // entry name or size, or a relative private-file directory
  unsafe_directory,  // the private-file directory is unsafe or unreadable
  not_available,     // the backend does not exist on this system
  failed,            // the store operation failed
  missing,           // read and delete: no such entry
};

struct Receipt {
  std::string reference;
  config::Backend backend = config::Backend::private_file;
  std::optional<std::string> store_name;
  bool operator==(const Receipt&) const = default;
};

enum class Removed { deleted, already_gone };

// label + "#" + version in decimal.
[[nodiscard]] std::string entry_name(std::string_view label, std::uint64_t version);

// The reference of a private file as agents and owners see it: the file's
// full path as text, bytes that are not valid UTF-8 shown as U+FFFD. Pure.
[[nodiscard]] std::string private_reference(const std::filesystem::path& directory,
                                            std::string_view entry);

// Whether a private-file reference names a file directly inside `directory`.
// Both are made absolute and lexically normal ("." and ".." segments and
// repeated or trailing separators removed) and compared segment by segment;
// `directory` as its reference text (see private_reference). Symbolic links
// are not resolved: the store never works through a linked directory, and
// the answer must not depend on what the file system holds at the moment.
// Pure but for the working directory, which a relative path is taken from.
[[nodiscard]] bool in_directory(std::string_view reference, const std::filesystem::path& directory);

// What is at a secret's file name in a private-file directory, looked at
// without following a link and without opening it.
enum class FileState {
  secret,       // a regular file of the effective user, not open to group or others
  missing,      // nothing at the name
  not_a_file,   // a link, a directory or anything else that is not a regular file
  not_owned,    // a regular file of another user
  not_private,  // a regular file with group or other permission bits
  unreadable,   // its status cannot be read
};

// A private-file directory, opened once without following a symbolic link
// and checked on the descriptor (a directory of the effective user with no
// group or other bits). Every file operation is relative to that descriptor,
// so a path swapped afterwards (the directory renamed away and a link put in
// its place) cannot send a secret anywhere else: files land in the directory
// that was checked, or the operation fails. Move-only; closes the directory
// when destroyed.
class PrivateDirectory {
 public:
  // Failures: out_of_bounds (not absolute), unsafe_directory (missing,
  // unreadable, a link, not a directory, or failing the checks).
  [[nodiscard]] static std::expected<PrivateDirectory, StoreError> open(
      const std::filesystem::path& directory);

  // Creates entry + ".key" exclusively with mode 0600, writes and flushes it
  // and the directory. Failures: out_of_bounds, failed.
  [[nodiscard]] std::expected<Receipt, StoreError> save(
      std::string_view entry, std::span<const std::uint8_t> bytes,
      std::size_t max_size = input_limits::max_n) const;
  // Reads a secret file: a regular file of the effective user holding 1 to
  // `max_size` bytes. Failures: missing, failed.
  [[nodiscard]] std::expected<SecretBuffer, StoreError> read(
      std::string_view entry, std::size_t max_size = input_limits::max_n) const;
  // Removes a secret file. Failure: failed.
  [[nodiscard]] std::expected<Removed, StoreError> remove(std::string_view entry) const;
  // What is at the entry's file. An entry name that is not valid is
  // unreadable.
  [[nodiscard]] FileState inspect(std::string_view entry) const;
  // The entry names of the files in the directory named as the vault names
  // them (label#version.key), found from the directory's listing alone:
  // nothing is opened. Sorted. Failure: failed when it cannot be listed.
  [[nodiscard]] std::expected<std::vector<std::string>, StoreError> entries() const;

  PrivateDirectory(PrivateDirectory&& other) noexcept = default;
  PrivateDirectory& operator=(PrivateDirectory&& other) noexcept = default;

 private:
  PrivateDirectory(std::filesystem::path directory, posix::UniqueFd fd) noexcept;
  std::filesystem::path directory_;
  posix::UniqueFd fd_;
};

// Whether `entry` has the form of the vault's entry names: label#version,
// the label of name characters and the version of decimal digits.
[[nodiscard]] bool is_entry_name(std::string_view entry);

// The entry names the store holds in the vault's naming, found without
// reading any secret: the files named so in the private-file directory
// (PrivateDirectory::entries), or the username attributes of the Secret
// Service items whose service attribute is service_name (one search and the
// items' attributes, no session; a name shared by several items once).
// Several vaults may share a directory or the keyring, so a name here need
// not be this vault's. Sorted. Failures: unsafe_directory, not_available (a
// store this system lacks), failed (no listing, or the search failed).
[[nodiscard]] std::expected<std::vector<std::string>, StoreError> stored_entries(
    const config::Store& store);

// Saves 1 to `max_size` bytes under a new entry. Blocking.
[[nodiscard]] std::expected<Receipt, StoreError> save(const config::Store& store,
                                                      secret_service::Keyring& client,
                                                      std::string_view entry,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::size_t max_size = input_limits::max_n);
// Reads an entry back: a private file of 1 to `max_size` bytes, a Secret
// Service item of any length. StoreError::missing when it does not exist.
[[nodiscard]] std::expected<SecretBuffer, StoreError> read(
    const config::Store& store, secret_service::Keyring& client, std::string_view entry,
    std::size_t max_size = input_limits::max_n);
// Deletes an entry; a missing entry is Removed::already_gone.
[[nodiscard]] std::expected<Removed, StoreError> remove(const config::Store& store,
                                                        secret_service::Keyring& client,
                                                        std::string_view entry);

}  // namespace velmorin::storage
