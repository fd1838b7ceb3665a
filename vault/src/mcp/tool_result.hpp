#pragma once
// What the vault returns, shaped into an MCP tool result. The listing's
// document is shared with the owner's `list --json` (listing_json.hpp); its
// large compact form is written directly by json_out.hpp.

#include "mcp/jsonrpc.hpp"
#include "recipes/use_secret.hpp"
#include "velmorin/random_bytes/app.hpp"

namespace velmorin::mcp {

// The get_random_bytes result object: members in declaration order, absent
// optional values left out.
[[nodiscard]] Json saved_json(const app::Saved& saved);

// The get_public_key result object: label, version, type, hex, then the
// forms of its key type (openssh and base64, or wireguard and age).
[[nodiscard]] Json public_key_json(const app::PublicKey& key);

// A recipe as list_recipes shows it: id, description, its parameters as a
// JSON Schema, the labels of its secrets and the approval word.
[[nodiscard]] Json recipe_json(const recipes::Recipe& recipe, std::string_view approval);

// The use_secret result: status, exit_code (absent unless the program
// exited) and duration_s; for a recipe that passes output, also stdout,
// stderr, dropped_lines and withheld_lines.
[[nodiscard]] Json use_outcome_json(const recipes::UseOutcome& outcome);

// One text item holding the object as compact JSON with keys in ascending
// byte order, the object itself as structured content, isError false.
[[nodiscard]] Json tool_result(Json structured);

}  // namespace velmorin::mcp
