#pragma once
// Randomness from the operating system's generator (getrandom(2)): no device
// file, no library state.

#include <cstdint>
#include <span>

#include "velmorin/random_bytes/error.hpp"

namespace velmorin {

// Fills `out` completely, repeating after EINTR and continuing after short
// reads. Failure: Code::entropy_unavailable (nothing usable is in `out`).
[[nodiscard]] Status os_random(std::span<std::uint8_t> out) noexcept;

}  // namespace velmorin
