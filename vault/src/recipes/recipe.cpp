/*
 * Implements the template check for secret references and the lower-case hex rendering of 32-byte
 * digests.
 */
#include "recipes/recipe.hpp"

#include <algorithm>

namespace velmorin::recipes {

bool Template::references_secrets() const {
  return std::any_of(pieces.begin(), pieces.end(),
                     [](const Piece& piece) { return std::holds_alternative<Reference>(piece); });
}

std::string hex_digest(const sealed_core::Bytes32& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    // High nibble first: byte 0xa7 becomes "a7", so 32 bytes give 64 characters.
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace velmorin::recipes
