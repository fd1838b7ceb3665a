#pragma once
// The usage text shared by the entry point and the owner command dispatcher.

#include <string_view>

namespace velmorin {

// The 20-line usage text, without a newline after the last line.
[[nodiscard]] std::string_view usage_text() noexcept;

}  // namespace velmorin
