#pragma once
// A read-only look at the Secret Service for the owner's diagnosis: can this
// process reach the session bus the store client would use, is a provider
// there, and does it have an unlocked default collection. It reads only: no
// session is opened, no item is searched, written or read, and no prompt is
// ever requested.

#include <array>
#include <string_view>

#include "velmorin/random_bytes/word.hpp"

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

inline constexpr std::array all_probes{Probe::no_library,  Probe::no_bus,
                                       Probe::no_provider, Probe::no_default_collection,
                                       Probe::locked,      Probe::unlocked};

// The word of a result ("unlocked", "no_bus", ...); the hidden probe mode of
// the executable prints it and from_word<Probe> reads it back.
[[nodiscard]] constexpr std::string_view probe_word(Probe probe) noexcept {
  switch (probe) {
    case Probe::no_library: return "no_library";
    case Probe::no_bus: return "no_bus";
    case Probe::no_provider: return "no_provider";
    case Probe::no_default_collection: return "no_default_collection";
    case Probe::locked: return "locked";
    case Probe::unlocked: return "unlocked";
  }
  return {};
}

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
