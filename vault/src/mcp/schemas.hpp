#pragma once
// The two tools as clients see them: descriptions and JSON Schemas (2020-12)
// of their input and output. Built once at start-up from the configuration;
// the server announces no list changes, so these never change afterwards.

#include <string>
#include <string_view>

#include "mcp/jsonrpc.hpp"
#include "velmorin/random_bytes/config.hpp"

namespace velmorin::mcp {

inline constexpr std::string_view schema_dialect = "https://json-schema.org/draft/2020-12/schema";

// What the description and the input schema take from the configuration.
struct ToolSettings {
  std::string store_phrase;  // "a private file", ...
  std::string label_prefix;
  config::Mode mode = config::Mode::local_only;
  std::string api_key_env;  // named in the paid modes' text
};

[[nodiscard]] std::string get_random_bytes_description(const ToolSettings& settings);
[[nodiscard]] std::string_view list_secrets_description() noexcept;

// The `Input` schema with the label prefix in the label's pattern.
[[nodiscard]] Json input_schema(std::string_view label_prefix);
// Output of get_random_bytes.
[[nodiscard]] Json saved_schema();
// Output of list_secrets, with the Listed definition under $defs.
[[nodiscard]] Json listing_schema();

// Both tools' listing entries, in ascending order of name.
[[nodiscard]] Json tool_listings(const ToolSettings& settings);

// get_public_key, offered when the configuration turns it on.
[[nodiscard]] std::string get_public_key_description(std::string_view label_prefix);
// Its input, with the label prefix in the label's pattern.
[[nodiscard]] Json public_key_input_schema(std::string_view label_prefix);
// Its output: one flat object, the members of the other key type left out.
[[nodiscard]] Json public_key_schema();
// Its listing entry.
[[nodiscard]] Json public_key_listing(std::string_view label_prefix);

// list_recipes and use_secret, offered when the configuration turns them on.
[[nodiscard]] std::string_view list_recipes_description() noexcept;
[[nodiscard]] Json recipes_listing_schema();
[[nodiscard]] Json list_recipes_listing();
[[nodiscard]] std::string_view use_secret_description() noexcept;
[[nodiscard]] Json use_secret_input_schema();
[[nodiscard]] Json use_secret_output_schema();
[[nodiscard]] Json use_secret_listing();

}  // namespace velmorin::mcp
