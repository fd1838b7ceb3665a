#pragma once
// Text of a recipe or the ledger as the owner's terminal shows it: every
// control and format character (Unicode Cc and Cf, so the bidirectional
// overrides and isolates and the zero-width marks among them), the line and
// paragraph separators and every byte of invalid UTF-8 written as an escape,
// so what the owner reads is what the vault will run.

#include <string>
#include <string_view>

namespace velmorin::recipes {

// Whether `c` is shown escaped.
[[nodiscard]] bool hidden_code_point(char32_t c) noexcept;

// `text` with each hidden code point as \u{XXXX} and each invalid byte as
// \xNN; a backslash is doubled, so an escape in the text itself cannot pass
// for one of ours.
[[nodiscard]] std::string escaped(std::string_view text);

// JSON text (as the JSON writer made it, which doubles every backslash in a
// string and escapes the control characters) for the terminal: its line
// breaks kept, the format characters escaped as above.
[[nodiscard]] std::string escaped_json(std::string_view text);

}  // namespace velmorin::recipes
