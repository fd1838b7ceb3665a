#pragma once
// The store's operations for a test that makes one call: each with a Secret
// Service client of its own, closed before it returns. The program passes
// its one long-lived client instead.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "velmorin/random_bytes/input_limits.hpp"
#include "velmorin/random_bytes/secret_service.hpp"
#include "velmorin/random_bytes/storage.hpp"

namespace velmorin::test::one_call {

[[nodiscard]] inline std::expected<storage::Receipt, storage::StoreError> save(
    const config::Store& store, std::string_view entry, std::span<const std::uint8_t> bytes,
    std::size_t max_size = input_limits::max_n) {
  secret_service::Keyring client;
  return storage::save(store, client, entry, bytes, max_size);
}

[[nodiscard]] inline std::expected<SecretBuffer, storage::StoreError> read(
    const config::Store& store, std::string_view entry,
    std::size_t max_size = input_limits::max_n) {
  secret_service::Keyring client;
  return storage::read(store, client, entry, max_size);
}

[[nodiscard]] inline std::expected<storage::Removed, storage::StoreError> remove(
    const config::Store& store, std::string_view entry) {
  secret_service::Keyring client;
  return storage::remove(store, client, entry);
}

}  // namespace velmorin::test::one_call
