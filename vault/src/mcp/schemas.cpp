/*
 * Builds the tool entries MCP clients are shown: each tool's name, description text, input schema
 * and output schema as JSON Schema objects, assembled from small field helpers. Descriptions and
 * label patterns are computed from the tool settings or the label prefix. Numeric bounds come from
 * input_limits and the key type list, so the schemas follow those values. tool_listings returns
 * get_random_bytes and list_secrets as an array, while public_key_listing, list_recipes_listing
 * and use_secret_listing each return one tool object. Every schema except the two bare object
 * inputs starts from object_root, and since Json keeps insertion order, $schema is always its
 * first key.
 */
#include "mcp/schemas.hpp"

#include <string>

#include "velmorin/random_bytes/input_limits.hpp"
#include "velmorin/random_bytes/key_types.hpp"

namespace velmorin::mcp {

namespace {

// A string field with no description that does not admit null.
Json string_type() { return Json{{"type", "string"}}; }

// The type is the array string-or-null, so a null value validates. The description is written only
// when given and always before the type, which keeps the key order stable.
Json optional_string(std::string_view description = {}) {
  Json field = Json::object();
  if (!description.empty()) field["description"] = description;
  field["type"] = Json::array({"string", "null"});
  return field;
}

// format is only a width hint. The sole bound written is minimum 0, so no maximum appears even for
// uint64.
Json unsigned_integer(std::string_view format) {
  return Json{{"type", "integer"}, {"format", format}, {"minimum", 0}};
}

// Both bounds come from the caller: input_schema passes input_limits' min_n and max_n, and
// listing_schema passes 0 and 255.
Json uint8_field(unsigned minimum, unsigned maximum) {
  return Json{{"type", "integer"}, {"format", "uint8"}, {"minimum", minimum}, {"maximum", maximum}};
}

Json object_root() {
  Json root = Json::object();
  root["$schema"] = schema_dialect;
  return root;
}

// Returns the mode sentence appended after "Mode " in the get_random_bytes description. The two
// remote modes share one sentence through `paid`, which differs only in the mode name and the
// outcome.
std::string mode_text(config::Mode mode, std::string_view env) {
  // Appended piece by piece rather than with `"literal" + std::string`,
  // which g++ 12 at -O3 flags with a false -Wrestrict (GCC bug 105329).
  std::string text;
  // Assigns the name rather than appending it, so text holds only this mode's sentence. For
  // remote_required it reads "remote_required: each new secret runs one paid ... needs the <env>
  // environment variable; the call fails when the service is unavailable."
  const auto paid = [&text, env](std::string_view name, std::string_view outcome) {
    text = name;
    text +=
        ": each new secret runs one paid Velmorin job (price in the Velmorin catalog) "
        "and needs the ";
    text += env;
    text += " environment variable; ";
    text += outcome;
    return text;
  };
  switch (mode) {
    case config::Mode::local_only:
      return "local_only: OS randomness only; no network call and no cost.";
    case config::Mode::remote_required:
      return paid("remote_required", "the call fails when the service is unavailable.");
    case config::Mode::remote_preferred:
      return paid("remote_preferred",
                  "on timeout or unavailability it saves OS-only randomness and reports "
                  "fallback_reason.");
  }
  // Reached only for a value outside the three enumerators; the description then ends at "Mode ".
  return {};
}

}  // namespace

// Concatenates the fixed text with the store phrase, the label prefix and the mode sentence, so
// the text differs between configurations while the schema depends only on the prefix.
std::string get_random_bytes_description(const ToolSettings& settings) {
  std::string text = "Generate 1\u201364 random bytes and save them in ";
  text += settings.store_phrase;
  text += ". Returns a reference, never the bytes. Labels must start with \"";
  text += settings.label_prefix;
  text +=
      "\" and use only letters, digits, _ or - (at most 64 characters). Reuse operation_id to "
      "retry safely (no new secret, no new charge); a new operation_id creates the next "
      "version of the label. Mode ";
  text += mode_text(settings.mode, settings.api_key_env);
  return text;
}

// A view of a string literal, so it stays valid for the whole run.
std::string_view list_secrets_description() noexcept {
  return "List the secrets this vault has created: label, version, size, status (saved, "
         "deleted or incomplete), entropy mode and creation time. Metadata only; never returns "
         "secret values.";
}

namespace {

// "^<prefix>[A-Za-z0-9_-]*$". The prefix goes in unescaped: the
// configuration admits only letters, digits, _ and -, which all match
// themselves.
// The prefix goes in unescaped: the configuration admits only letters,
// digits, _ and -, which all match themselves.
std::string label_pattern(std::string_view label_prefix) {
  // For the prefix "ops-" the result is "^ops-[A-Za-z0-9_-]*$". It is anchored at both ends, so a
  // label must begin with the prefix and continue only with these characters. Length is capped
  // separately by maxLength.
  std::string pattern = "^";
  pattern += label_prefix;
  pattern += "[A-Za-z0-9_-]*$";
  return pattern;
}

}  // namespace

// Input schema of get_random_bytes. additionalProperties false together with three required names
// means that an extra argument or a missing one fails validation.
Json input_schema(std::string_view label_prefix) {
  Json label = Json::object();
  label["description"] =
      "Secret label within the configured allowed prefix. Use a new operation ID to rotate it.";
  label["type"] = "string";
  label["pattern"] = label_pattern(label_prefix);
  // maxLength counts the whole label, prefix included, because the pattern itself sets no length.
  label["maxLength"] = input_limits::max_label_size;

  Json n = Json::object();
  n["description"] = "Bytes to save, from 1 to 64. Bytes are never returned to the agent.";
  // update merges type, format and both bounds in after the description, so the description stays
  // the first key.
  n.update(uint8_field(input_limits::min_n, input_limits::max_n));

  Json operation_id = Json::object();
  operation_id["description"] =
      "Stable caller-chosen ID. Reuse for retries of this operation; change only for a new "
      "secret.";
  operation_id["type"] = "string";
  // For a limit of 64 the pattern reads "^[A-Za-z0-9_-]{1,64}$". The lower bound of 1 means an
  // empty operation_id does not match.
  std::string id_pattern = "^[A-Za-z0-9_-]{1,";
  id_pattern += std::to_string(input_limits::max_operation_id_size);
  id_pattern += "}$";
  operation_id["pattern"] = id_pattern;

  Json root = object_root();
  root["title"] = "Input";
  root["type"] = "object";
  root["properties"] = Json{{"label", label}, {"n", n}, {"operation_id", operation_id}};
  root["additionalProperties"] = false;
  root["required"] = Json::array({"label", "n", "operation_id"});
  return root;
}

// Output schema of get_random_bytes. Only six members are required; fallback_reason, store_name
// and format may be absent or null.
Json saved_schema() {
  Json properties = Json::object();
  properties["reference"] = string_type();
  properties["label"] = string_type();
  properties["version"] = unsigned_integer("uint64");
  // Here bytes is bounded only below, while listing entries bound it to 0 through 255 with
  // uint8_field.
  properties["bytes"] = unsigned_integer("uint");
  properties["backend"] = string_type();
  properties["entropy_mode"] = string_type();
  properties["fallback_reason"] = optional_string();
  properties["store_name"] = optional_string(
      "The native store's lookup name when it differs from the reference (the Windows target "
      "name).");
  properties["format"] = optional_string(
      "How the bytes are stored: `raw` (unencoded). Absent in receipts written before 0.2.");

  Json root = object_root();
  root["type"] = "object";
  root["properties"] = std::move(properties);
  root["required"] =
      Json::array({"reference", "label", "version", "bytes", "backend", "entropy_mode"});
  return root;
}

// Output schema of list_secrets: the label prefix plus an array whose items point at one
// definition under $defs, so the entry shape is written once.
Json listing_schema() {
  Json created_at = Json::object();
  created_at["description"] = "Unix seconds; absent for secrets created before 0.2.";
  // The minimum applies only to integer values; null passes as the type allows.
  created_at["type"] = Json::array({"integer", "null"});
  created_at["format"] = "uint64";
  created_at["minimum"] = 0;

  Json status = Json::object();
  status["description"] =
      "`saved`, `deleted` or `incomplete` (interrupted or failed; the owner should inspect it).";
  status["type"] = "string";

  Json listed_properties = Json::object();
  listed_properties["label"] = string_type();
  listed_properties["version"] = unsigned_integer("uint64");
  listed_properties["bytes"] = uint8_field(0, 255);
  listed_properties["status"] = std::move(status);
  listed_properties["entropy_mode"] = optional_string();
  listed_properties["created_at"] = std::move(created_at);
  listed_properties["reference"] = optional_string();

  Json listed = Json::object();
  listed["description"] = "One journal entry as `list` shows it: metadata only, never the secret.";
  listed["type"] = "object";
  listed["properties"] = std::move(listed_properties);
  // Only these four are required in a listed entry; entropy_mode, created_at and reference may be
  // absent or null.
  listed["required"] = Json::array({"label", "version", "bytes", "status"});

  Json root = object_root();
  root["type"] = "object";
  root["properties"] = Json{
      {"label_prefix", string_type()},
      {"secrets", Json{{"type", "array"}, {"items", Json{{"$ref", "#/$defs/Listed"}}}}},
  };
  root["required"] = Json::array({"label_prefix", "secrets"});
  // The name Listed must match the items' $ref "#/$defs/Listed". Renaming one without the other
  // leaves the reference pointing nowhere.
  root["$defs"] = Json{{"Listed", std::move(listed)}};
  return root;
}

// Of the two tools, only list_secrets carries readOnlyHint.
Json tool_listings(const ToolSettings& settings) {
  Json generate = Json::object();
  generate["name"] = "get_random_bytes";
  generate["description"] = get_random_bytes_description(settings);
  generate["inputSchema"] = input_schema(settings.label_prefix);
  generate["outputSchema"] = saved_schema();

  Json list = Json::object();
  list["name"] = "list_secrets";
  list["description"] = list_secrets_description();
  // No properties and no additionalProperties, so any arguments object fits, including an empty
  // one.
  list["inputSchema"] = Json{{"type", "object"}};
  list["outputSchema"] = listing_schema();
  list["annotations"] = Json{{"readOnlyHint", true}};

  return Json::array({std::move(generate), std::move(list)});
}

std::string get_public_key_description(std::string_view label_prefix) {
  std::string text =
      "Return the public key of a saved 32-byte secret (create one with get_random_bytes, n = "
      "32) used as an ed25519 seed or an x25519 private key, in the forms the tools read: for "
      "ed25519 an OpenSSH authorized_keys line and base64, for x25519 a WireGuard public key and "
      "an age recipient. The private key never leaves the vault; the owner installs it with "
      "`velmorin-vault reveal --openssh`, `--wireguard` or `--age`. One secret serves one key "
      "type: the first call fixes it. Labels must start with \"";
  text += label_prefix;
  text += "\".";
  return text;
}

// Input schema of get_public_key. label and type are required and version is not; version may be
// absent or null, and its description says both select the newest saved version.
Json public_key_input_schema(std::string_view label_prefix) {
  Json label = Json::object();
  label["description"] = "Label of a saved 32-byte secret, within the configured allowed prefix.";
  label["type"] = "string";
  label["pattern"] = label_pattern(label_prefix);
  label["maxLength"] = input_limits::max_label_size;

  Json version = Json::object();
  version["description"] = "The secret's version; absent or null: the newest saved version.";
  version["type"] = Json::array({"integer", "null"});
  version["format"] = "uint64";
  version["minimum"] = 0;

  Json type = Json::object();
  type["description"] = "ed25519 (SSH keys, signatures) or x25519 (WireGuard, age encryption).";
  type["type"] = "string";
  Json types = Json::array();
  // The enum is built from journal::all_key_types through key_type_word, so a key type added there
  // appears here without a change to this code.
  for (const auto key_type : journal::all_key_types)
    types.push_back(journal::key_type_word(key_type));
  type["enum"] = std::move(types);

  Json root = object_root();
  root["title"] = "PublicKeyInput";
  root["type"] = "object";
  root["properties"] = Json{{"label", label}, {"version", version}, {"type", type}};
  root["additionalProperties"] = false;
  root["required"] = Json::array({"label", "type"});
  return root;
}

// Only label, version, type and hex are required. As their descriptions state, openssh and base64
// belong to ed25519 and wireguard and age to x25519.
Json public_key_schema() {
  Json properties = Json::object();
  properties["label"] = string_type();
  properties["version"] = unsigned_integer("uint64");
  properties["type"] = string_type();
  properties["hex"] =
      Json{{"description", "The raw 32-byte public key in hexadecimal."}, {"type", "string"}};
  properties["openssh"] = optional_string(
      "ed25519: the OpenSSH public key line (ssh-ed25519 ... <label>#<version>), as "
      "authorized_keys and deploy-key forms take it.");
  properties["base64"] = optional_string("ed25519: the raw public key in standard base64.");
  properties["wireguard"] =
      optional_string("x25519: the WireGuard public key, for a peer's PublicKey = line.");
  properties["age"] = optional_string("x25519: the age recipient (age1...).");

  Json root = object_root();
  root["type"] = "object";
  root["properties"] = std::move(properties);
  root["required"] = Json::array({"label", "version", "type", "hex"});
  return root;
}

// Returns a single tool object rather than an array, with the description and input pattern taken
// from the same prefix.
Json public_key_listing(std::string_view label_prefix) {
  Json tool = Json::object();
  tool["name"] = "get_public_key";
  tool["description"] = get_public_key_description(label_prefix);
  tool["inputSchema"] = public_key_input_schema(label_prefix);
  tool["outputSchema"] = public_key_schema();
  tool["annotations"] = Json{{"readOnlyHint", true}};
  return tool;
}

std::string_view list_recipes_description() noexcept {
  return "List the recipes the owner wrote for using secrets without seeing them: each recipe's "
         "id, description, the parameters it takes (a JSON Schema), the labels of the secrets "
         "it uses and whether the owner approved it (approved, not_approved, stale, "
         "lease_ended or program_unusable). Run one with use_secret. Never returns secret "
         "values.";
}

// The approval enum repeats the five words named in list_recipes_description; keep the two
// matching when a state changes.
Json recipes_listing_schema() {
  Json recipe = Json::object();
  recipe["type"] = "object";
  recipe["properties"] = Json{
      {"id", string_type()},
      {"description", string_type()},
      {"params", Json{{"description", "JSON Schema of use_secret's params for this recipe."},
                      {"type", "object"}}},
      {"labels", Json{{"type", "array"}, {"items", string_type()}}},
      {"approval", Json{{"type", "string"},
                        {"enum", Json::array({"approved", "not_approved", "stale", "lease_ended",
                                              "program_unusable"})}}},
  };
  recipe["required"] = Json::array({"id", "description", "params", "labels", "approval"});
  Json root = object_root();
  root["type"] = "object";
  root["properties"] =
      Json{{"recipes", Json{{"type", "array"}, {"items", Json{{"$ref", "#/$defs/Recipe"}}}}}};
  root["required"] = Json::array({"recipes"});
  root["$defs"] = Json{{"Recipe", std::move(recipe)}};
  return root;
}

Json list_recipes_listing() {
  Json tool = Json::object();
  tool["name"] = "list_recipes";
  tool["description"] = list_recipes_description();
  tool["inputSchema"] = Json{{"type", "object"}};
  tool["outputSchema"] = recipes_listing_schema();
  tool["annotations"] = Json{{"readOnlyHint", true}};
  return tool;
}

std::string_view use_secret_description() noexcept {
  return "Run an owner-approved recipe that uses stored secrets: the vault starts the recipe's "
         "fixed program, delivers the secrets to it (never through you) and returns its status "
         "(succeeded, failed or timed_out), exit_code and duration_s; only when the owner's "
         "recipe allows it also stdout and stderr (the lines passed on, a line holding a secret "
         "shown as [withheld]), dropped_lines and withheld_lines. "
         "params must match the recipe's parameters (see list_recipes; {} for none). Reuse "
         "operation_id to retry safely: a repeat returns the first result without running "
         "again.";
}

// Input schema of use_secret. additionalProperties on params makes every value a string while any
// names are allowed, so {} passes.
Json use_secret_input_schema() {
  Json recipe = Json::object();
  recipe["description"] = "The id of a recipe from list_recipes.";
  recipe["type"] = "string";
  Json params = Json::object();
  params["description"] = "The recipe's parameters, each a string; {} when it takes none.";
  params["type"] = "object";
  params["additionalProperties"] = string_type();
  Json operation_id = Json::object();
  operation_id["description"] =
      "Stable caller-chosen ID. Reuse for retries of this run; change only for a new run.";
  operation_id["type"] = "string";
  // The same operation_id pattern as in input_schema, so both tools accept the same ids.
  operation_id["pattern"] =
      "^[A-Za-z0-9_-]{1," + std::to_string(input_limits::max_operation_id_size) + "}$";
  Json root = object_root();
  root["title"] = "UseSecretInput";
  root["type"] = "object";
  root["properties"] = Json{{"recipe", recipe}, {"params", params}, {"operation_id", operation_id}};
  root["additionalProperties"] = false;
  root["required"] = Json::array({"recipe", "params", "operation_id"});
  return root;
}

namespace {

// The output fields: present only for a recipe whose owner let its output
// through, and never on a repeated operation_id.
Json passed_lines(std::string_view stream) {
  Json out = Json::object();
  // For "standard output" this yields "The lines of the program's standard output passed on, in
  // order, after masking; ...".
  out["description"] = "The lines of the program's " + std::string(stream) +
                       " passed on, in order, after masking; present only when the recipe "
                       "passes output.";
  out["type"] = "array";
  out["items"] = string_type();
  return out;
}

Json line_count(std::string_view what) {
  Json out = Json::object();
  out["description"] = std::string(what) + " A count bucket; present with stdout.";
  out["type"] = "string";
  // The count is given as one of four range strings rather than an exact number.
  out["enum"] = Json::array({"0", "1-9", "10-99", "100+"});
  return out;
}

}  // namespace

// Output schema of use_secret. Only status and duration_s are required; exit_code, the two streams
// and the two counts are optional and, by their descriptions, appear only in some replies.
Json use_secret_output_schema() {
  Json root = object_root();
  root["type"] = "object";
  root["properties"] = Json{
      {"status",
       Json{{"type", "string"}, {"enum", Json::array({"succeeded", "failed", "timed_out"})}}},
      {"exit_code", Json{{"description", "The program's exit code; absent unless it exited."},
                         {"type", "integer"}}},
      {"duration_s", unsigned_integer("uint64")},
      {"stdout", passed_lines("standard output")},
      {"stderr", passed_lines("standard error")},
      {"dropped_lines",
       line_count("Lines of both streams not passed on: not allowed, or past a stream's limit "
                  "of 100 lines and 16 KiB.")},
      {"withheld_lines",
       line_count("Passed lines replaced by [withheld] because they held a secret.")},
  };
  root["required"] = Json::array({"status", "duration_s"});
  return root;
}

// Unlike list_secrets, get_public_key and list_recipes, this tool carries no readOnlyHint
// annotation.
Json use_secret_listing() {
  Json tool = Json::object();
  tool["name"] = "use_secret";
  tool["description"] = use_secret_description();
  tool["inputSchema"] = use_secret_input_schema();
  tool["outputSchema"] = use_secret_output_schema();
  return tool;
}

}  // namespace velmorin::mcp
