#pragma once
// A small client of the freedesktop.org Secret Service over the user's D-Bus
// session bus. libdbus is loaded at run time on first use, so a process that
// never touches the Secret Service never maps it. Items are found by the
// attributes service=<service> and username=<user>; new ones go to the
// default collection. Secrets travel in an encrypted
// dh-ietf1024-sha256-aes128-cbc-pkcs7 session (plain only when the provider
// offers nothing else). A locked item or collection, a needed prompt, no bus
// or no provider fail at once: an agent's server never waits on an unlock
// dialog, and no call waits more than five seconds for any one answer (the
// bus's own greeting included).
//
// The bus: the one DBUS_SESSION_BUS_ADDRESS names when it is set, its local
// socket entries only (unix:path= or unix:abstract=); otherwise
// /run/user/<euid>/bus if it is a socket of the effective user (MCP clients
// often start servers without the address). Never an autolaunched one. The
// process listening on the bus socket and the connection serving the Secret
// Service must both be the effective user's, checked on every connect: a
// bus of another user (one listening at the path of a bus that has ended)
// or a provider of another user is a plain failure, and nothing is sent to
// either.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::secret_service {

enum class KeyringFailure { missing, failed };

// The user's keyring as this process reaches it through the Secret Service:
// a private bus connection and one encrypted session, kept between calls.
// Both are made on the first call that needs them, never by the
// constructor, so owning a Keyring costs nothing until the store is used;
// they are shared by every later call, and calls from several threads take
// turns. When the service restarts or the bus goes away (the session or
// another object unknown, the connection closed), the call drops both,
// wiping the session's key, connects and negotiates again, and tries once
// more; a second failure is the call's. Destruction closes the connection,
// which ends the session.
class Keyring {
 public:
  Keyring();
  ~Keyring();
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // The secret of the one item matching (service, user). missing when there
  // is none; failed for more than one match and every other failure.
  [[nodiscard]] std::expected<SecretBuffer, KeyringFailure> get(std::string_view service,
                                                                std::string_view user);
  // Creates an item in the default collection. failed when any item already
  // matches (service, user): nothing is ever replaced, and no second item
  // makes later lookups ambiguous.
  [[nodiscard]] std::expected<void, KeyringFailure> create(std::string_view service,
                                                           std::string_view user,
                                                           std::span<const std::uint8_t> secret);
  // Deletes the one matching item. missing when there is none; failed for
  // more than one match and every other failure.
  [[nodiscard]] std::expected<void, KeyringFailure> remove(std::string_view service,
                                                           std::string_view user);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmorin::secret_service
