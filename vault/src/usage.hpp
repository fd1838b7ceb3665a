#pragma once
// The usage text shared by the entry point and the owner command dispatcher.

#include <string_view>

namespace velmorin {

// "Usage:", two lines for the server mode and two for each owner command in
// the order of the command table, an empty line and a closing note naming the
// commands that need a terminal; without a newline after the last line.
[[nodiscard]] std::string_view usage_text() noexcept;

}  // namespace velmorin
