#pragma once
// Templates: text with `{{NAME:encoding}}` references to a recipe's
// secrets. `{{` always starts a reference, so a template cannot hold a
// literal `{{` and a mistyped reference is an error, never literal text.
// Rendering writes into a SecretBuffer, which wipes itself.

#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "recipes/recipe.hpp"
#include "velmorin/sealed_core/secret_buffer.hpp"

namespace velmorin::recipes {

// A secret name: an upper-case letter, then upper-case letters, digits and _.
[[nodiscard]] bool is_secret_name(std::string_view name) noexcept;
// A parameter name: a lower-case letter, then lower-case letters, digits and _.
[[nodiscard]] bool is_param_name(std::string_view name) noexcept;

// The encoding named by `word`, or nullopt.
[[nodiscard]] std::optional<Encoding> encoding_of(std::string_view word) noexcept;

// Splits `text` into literal pieces and references. The error is one
// sentence saying what is wrong, without quoting the text.
[[nodiscard]] std::expected<Template, std::string> parse_template(std::string_view text);

// The secret bytes of each secret name a render may use.
using SecretValues = std::map<std::string, SecretBuffer, std::less<>>;

// `tmpl` with every reference replaced by its secret in its encoding. Every
// name must be in `values` (the reader checked that each reference names a
// declared secret, and the caller read them all).
[[nodiscard]] SecretBuffer render(const Template& tmpl, const SecretValues& values);

// A secret's bytes in `encoding`: raw as they are, hex in lower case, base64
// padded, base64url without padding, base32 in upper case without padding.
[[nodiscard]] SecretBuffer encode(std::span<const std::uint8_t> bytes, Encoding encoding);

}  // namespace velmorin::recipes
