#pragma once

#include <cstddef>
#include <string_view>

namespace velmorin {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above
// U+10FFFF. Command-line arguments, the strings the MCP writer copies without
// the JSON library, paths shown as text and typed confirmations are read with
// these.

// The length (1 to 4) of the well-formed sequence at the start of `text`, or
// 0 when it is ill-formed or `text` is empty. On 0, `*ill_formed` (when
// given) is the length of the maximal ill-formed subpart, each of which
// becomes one U+FFFD in Unicode's recommended practice.
[[nodiscard]] std::size_t utf8_sequence(std::string_view text,
                                        std::size_t* ill_formed = nullptr) noexcept;

// The code point of `sequence`, a whole well-formed sequence as
// utf8_sequence measured it.
[[nodiscard]] char32_t utf8_code_point(std::string_view sequence) noexcept;

// True when all of `text` is well-formed.
[[nodiscard]] bool is_utf8(std::string_view text) noexcept;

}  // namespace velmorin
