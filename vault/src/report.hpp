#pragma once
// The one form of every failure line the executable writes to standard
// error: "velmorin-vault: {message}" and a newline.

#include <string_view>

namespace velmorin {

inline constexpr std::string_view report_prefix = "velmorin-vault: ";

// Writes the line, followed by `after` as it is (the usage text, for an
// argument error), to standard error in one unbuffered write, so each failure
// stays whole and in order with standard output. Best effort: a closed
// standard error leaves nothing else to tell.
void report(std::string_view message, std::string_view after = {});

}  // namespace velmorin
