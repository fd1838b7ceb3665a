#pragma once
// A read-only look at the Secret Service for the owner's diagnosis: can this
// process reach the session bus the store client would use, is that bus and
// the provider on it the user's own, does the provider have an unlocked
// default collection, and does any entry of the vault have more than one
// item. It reads only: no session is opened, no secret is read or written,
// and no prompt is ever requested.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorin/random_bytes/word.hpp"

namespace velmorin::secret_service {

enum class Probe {
  no_library,             // libdbus-1.so.3 cannot be loaded
  no_bus,                 // no session bus reachable from this environment
  refused_address,        // the bus address has no local socket entry (tcp:, autolaunch:, ...)
  other_users_bus,        // the bus socket answering at the address is another user's
  no_provider,            // the bus answers, nothing serves the Secret Service
  other_users_service,    // the Secret Service on the bus is served by another user
  no_default_collection,  // the provider has no "default" alias
  locked,                 // the default collection exists but is locked
  unlocked,               // ready: items can be created without a prompt
};

struct ProbeResult {
  ProbeResult(Probe probe_, uid_t owner_ = 0,
              std::string address_ = {})  // NOLINT(google-explicit-constructor)
      : probe(probe_), owner(owner_), address(std::move(address_)) {}
  Probe probe;
  uid_t owner;          // other_users_bus, other_users_service: that user
  std::string address;  // other_users_bus: the address entry of that bus;
                        // refused_address: the whole address
  bool operator==(const ProbeResult&) const = default;
};

// Uses the same bus-finding rules and the same checks of who listens and who
// serves as the store client (secret_service.hpp).
[[nodiscard]] ProbeResult probe() noexcept;

inline constexpr std::array all_probes{Probe::no_library,
                                       Probe::no_bus,
                                       Probe::refused_address,
                                       Probe::other_users_bus,
                                       Probe::no_provider,
                                       Probe::other_users_service,
                                       Probe::no_default_collection,
                                       Probe::locked,
                                       Probe::unlocked};

// The word of a result ("unlocked", "no_bus", ...).
[[nodiscard]] constexpr std::string_view probe_word(Probe probe) noexcept {
  switch (probe) {
    case Probe::no_library: return "no_library";
    case Probe::no_bus: return "no_bus";
    case Probe::refused_address: return "refused_address";
    case Probe::other_users_bus: return "other_users_bus";
    case Probe::no_provider: return "no_provider";
    case Probe::other_users_service: return "other_users_service";
    case Probe::no_default_collection: return "no_default_collection";
    case Probe::locked: return "locked";
    case Probe::unlocked: return "unlocked";
  }
  return {};
}

// A result as one line, which the hidden probe mode of the executable
// prints: the word, then the user and the address for the results that
// carry them ("other_users_bus 1001 unix:path=/tmp/dbus-x"). read_probe_line
// reads such a line back; nullopt for anything else.
[[nodiscard]] std::string probe_line(const ProbeResult& result);
[[nodiscard]] std::optional<ProbeResult> read_probe_line(std::string_view line);

// The items of one service name in the keyring, counted per user name (the
// vault's entry name): lookups by (service, user) fail for a user that more
// than one item shares.
struct SharedEntry {
  std::string user;
  std::size_t items = 0;
  bool operator==(const SharedEntry&) const = default;
};
struct ItemCount {
  std::size_t items = 0;            // every item with that service name
  std::vector<SharedEntry> shared;  // users with more than one item, by name
  std::vector<std::string> users;   // every user name of those items, by name, each once
};
// Searches the items whose attribute service is `service` and reads their
// attributes, nothing else: no session, no secret. On the bus and provider
// probe() accepts; nullopt when they cannot be reached, are not the user's,
// or do not answer the search.
[[nodiscard]] std::optional<ItemCount> count_items(std::string_view service) noexcept;

}  // namespace velmorin::secret_service

namespace velmorin {

template <>
struct Words<secret_service::Probe> {
  static constexpr const auto& values = secret_service::all_probes;
  static constexpr std::string_view word(secret_service::Probe probe) noexcept {
    return secret_service::probe_word(probe);
  }
};
static_assert(lists_every_value<secret_service::Probe>());

}  // namespace velmorin
