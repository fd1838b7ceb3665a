#pragma once

#include <string_view>

namespace velmorin {

// True when `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no
// surrogates, nothing above U+10FFFF. Command-line arguments and the strings
// the MCP writer copies without the JSON library are checked with it.
[[nodiscard]] bool is_utf8(std::string_view text) noexcept;

}  // namespace velmorin
