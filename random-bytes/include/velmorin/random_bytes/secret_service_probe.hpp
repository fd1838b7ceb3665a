#pragma once
// A read-only look at the Secret Service for the owner's diagnosis: can this
// process reach the session bus the store client would use, is a provider
// there, and does it have an unlocked default collection. It reads only: no
// session is opened, no item is searched, written or read, and no prompt is
// ever requested.

#include <string_view>

namespace velmorin::secret_service {

enum class Probe {
  no_library,             // libdbus-1.so.3 cannot be loaded
  no_bus,                 // no session bus reachable from this environment
  no_provider,            // the bus answers, nothing serves the Secret Service
  no_default_collection,  // the provider has no "default" alias
  locked,                 // the default collection exists but is locked
  unlocked,               // ready: items can be created without a prompt
};

// Uses the same bus-finding rules as the store client (secret_service.hpp).
[[nodiscard]] Probe probe() noexcept;

// The word of a result ("unlocked", "no_bus", ...) and back; the hidden
// probe mode of the executable prints the word.
[[nodiscard]] std::string_view probe_word(Probe probe) noexcept;
[[nodiscard]] bool probe_from_word(std::string_view word, Probe& out) noexcept;

}  // namespace velmorin::secret_service
