#pragma once
// Fixed-size byte strings shared by the crypto primitives and the sealed wire
// format. Kept apart so that the primitives do not depend on the wire format.

#include <array>
#include <cstdint>

namespace velmorin::sealed_core {

using Bytes32 = std::array<std::uint8_t, 32>;

}  // namespace velmorin::sealed_core
