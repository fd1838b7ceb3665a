#pragma once
// A small client of the freedesktop.org Secret Service over the user's D-Bus
// session bus. libdbus is loaded at run time on first use, so a process that
// never touches the Secret Service never maps it. Items are found by the
// attributes service=<service> and username=<user> in the default collection;
// secrets travel in an encrypted dh-ietf1024-sha256-aes128-cbc-pkcs7 session
// (plain only when the provider offers nothing else). A locked collection, a
// needed prompt, no bus or no provider fail at once: an agent's server never
// waits on an unlock dialog.

#include <expected>
#include <span>
#include <string_view>

#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::secret_service {

enum class Failure { missing, failed };

// The secret of the one item matching (service, user). missing when there is
// none; failed for more than one match and every other failure.
[[nodiscard]] std::expected<SecretBuffer, Failure> get(std::string_view service,
                                                       std::string_view user);
// Creates an item in the default collection without replacing anything.
[[nodiscard]] std::expected<void, Failure> create(std::string_view service, std::string_view user,
                                                  std::span<const std::uint8_t> secret);
// Deletes the one matching item. missing when there is none.
[[nodiscard]] std::expected<void, Failure> remove(std::string_view service, std::string_view user);

}  // namespace velmorin::secret_service
