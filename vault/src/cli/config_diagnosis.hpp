#pragma once
// Why a configuration text is refused, in words an owner can act on. The
// loader itself answers with one code (invalid_config and friends); this
// reads the same text again, in the same order of checks, and names the
// first thing that is wrong: a JSON syntax error with its line and column,
// an unknown, repeated or missing key by name, a wrong type or value with
// what is allowed. The text may be any file, so what it says of the file's
// content is a name at most, cut short; any other text is described, never
// echoed.

#include <optional>
#include <string>
#include <string_view>

namespace velmorin::cli {

// The reason the text would be refused, or nullopt when it finds none. The
// loader stays the authority: a caller shows this only after the loader
// refused the text.
[[nodiscard]] std::optional<std::string> diagnose_config(std::string_view text);

}  // namespace velmorin::cli
