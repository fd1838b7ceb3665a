#pragma once
// The listing as one JSON document, for both of its readers: the owner's
// `list --json` prints it indented, and list_secrets carries it compact (its
// direct writer in mcp/json_out.hpp must give the same bytes as this tree).

#include <nlohmann/json.hpp>

#include "velmorin/random_bytes/app.hpp"

namespace velmorin {

// {"label_prefix", "secrets": [...]}, every entry's members in declaration
// order (label, version, bytes, status, entropy_mode, created_at,
// reference), absent optional values left out. Never throws for a listing
// the journal produced; dumping throws on text that is not UTF-8.
[[nodiscard]] nlohmann::ordered_json listing_json(const app::Listing& listing);

}  // namespace velmorin
