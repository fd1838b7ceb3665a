#pragma once
// Counts in the owner's sentences: "1 record", "2 records", "0 records".

#include <cstddef>
#include <string>
#include <string_view>

namespace velmorin::cli {

// `count` in decimal, a space and the noun: `one` for exactly one, `many`
// for every other count.
[[nodiscard]] std::string counted(std::size_t count, std::string_view one, std::string_view many);

}  // namespace velmorin::cli
