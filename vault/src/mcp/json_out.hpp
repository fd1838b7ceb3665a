#pragma once
// Direct compact JSON output for the large tool results: strings and
// integers appended to one buffer, byte for byte what nlohmann::json's
// compact dump (invalid UTF-8 replaced, non-ASCII kept) writes for the same
// values. A listing of thousands of entries then costs one pass and one
// buffer instead of a document tree per copy.

#include <cstdint>
#include <string>
#include <string_view>

#include "velmorin/random_bytes/app.hpp"

namespace velmorin::mcp {

// `text` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);
void append_json_uint(std::string& out, std::uint64_t value);

// The list_secrets tool result as compact JSON: the listing as structured
// content (members in declaration order) and, as the one text item, the
// same listing as compact JSON with the keys in ascending byte order.
[[nodiscard]] std::string listing_result(const app::Listing& listing);

}  // namespace velmorin::mcp
