#pragma once
// The one answer for journal text or files that are not what this vault
// writes: the state is invalid, and nothing is guessed from it.

#include <expected>

#include "velmorin/random_bytes/error.hpp"

namespace velmorin::journal {

[[nodiscard]] inline std::unexpected<Code> invalid() {
  return std::unexpected(Code::invalid_state);
}

}  // namespace velmorin::journal
