#pragma once
// The character set of every name the vault checks, written once: labels,
// operation ids and the label prefix, environment variable names, and the
// URL-safe base64 body of the API key.

#include <algorithm>
#include <cstddef>
#include <string_view>

namespace velmorin {

// An ASCII letter, digit or '_' (environment variable names).
[[nodiscard]] constexpr bool is_word_char(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// A word character or '-': labels, operation ids, label prefixes, and the
// URL-safe base64 alphabet (RFC 4648 section 5).
[[nodiscard]] constexpr bool is_name_char(char c) noexcept { return is_word_char(c) || c == '-'; }

// Whether `text` is made of name characters only (an empty text is).
[[nodiscard]] constexpr bool all_name_chars(std::string_view text) noexcept {
  return std::all_of(text.begin(), text.end(), is_name_char);
}

// Whether `text` has 1 to `max` characters, each a name character (or, with
// `allow_hyphen` false, a word character).
[[nodiscard]] constexpr bool is_name(std::string_view text, std::size_t max,
                                     bool allow_hyphen = true) noexcept {
  if (text.empty() || text.size() > max) return false;
  return std::all_of(text.begin(), text.end(), [allow_hyphen](char c) {
    return allow_hyphen ? is_name_char(c) : is_word_char(c);
  });
}

}  // namespace velmorin
