/*
 * Tests the tool descriptions and JSON schemas the MCP server publishes. Each one is compared word
 * for word or as serialized text, so any change in wording, key order or bounds fails. settings
 * fixes the store phrase and the agent_ prefix while the mode and the API-key variable name vary.
 * One test compiles the generated label pattern with std::regex to check which labels it accepts.
 * The last test checks that tool_listings puts these pieces together in name order.
 */
#include "mcp/schemas.hpp"

// GCC 12 reports a false maybe-uninitialized inside <regex> when built with
// the sanitizers; the pattern test needs a real regular-expression engine.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

#include <gtest/gtest.h>

namespace velmorin::mcp {
namespace {

// The env default lets most callers vary only the mode. The remote tests pass another name to show
// that it is substituted into the text.
ToolSettings settings(config::Mode mode, std::string env = "VELMORIN_API_KEY") {
  return {
      .store_phrase = "a private file", .label_prefix = "agent_", .mode = mode, .api_key_env = env};
}

// The local_only text is checked whole, while the remote modes are checked only for the variable
// name and the closing sentence that differs between them.
TEST(Description, GetRandomBytesNamesStorePrefixAndMode) {
  EXPECT_EQ(get_random_bytes_description(settings(config::Mode::local_only)),
            "Generate 1\u201364 random bytes and save them in a private file. Returns a "
            "reference, never the bytes. Labels must start with \"agent_\" and use only letters, "
            "digits, _ or - (at most 64 characters). Reuse operation_id to retry safely (no new "
            "secret, no new charge); a new operation_id creates the next version of the label. "
            "Mode local_only: OS randomness only; no network call and no cost.");
  std::string preferred =
      get_random_bytes_description(settings(config::Mode::remote_preferred, "MY_KEY"));
  EXPECT_NE(preferred.find("needs the MY_KEY environment variable"), std::string::npos);
  EXPECT_TRUE(
      preferred.ends_with("Mode remote_preferred: each new secret runs one paid Velmorin "
                          "job (price in the Velmorin catalog) and needs the MY_KEY "
                          "environment variable; on timeout or unavailability it saves "
                          "OS-only randomness and reports fallback_reason."));
  // Unlike remote_preferred, which falls back to OS randomness, remote_required ends by saying the
  // call fails.
  EXPECT_TRUE(get_random_bytes_description(settings(config::Mode::remote_required))
                  .ends_with("needs the VELMORIN_API_KEY environment variable; the call fails "
                             "when the service is unavailable."));
}

TEST(Schemas, InputKeyByKey) {
  // The argument becomes the label pattern's literal prefix, followed by letters, digits, _ or -,
  // and maxLength 64 counts the prefix too. n is bounded to 1–64 and operation_id to 1–128
  // characters.
  EXPECT_EQ(
      input_schema("agent-").dump(),
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"Input","type":"object",)"
      R"("properties":{"label":{"description":"Secret label within the configured allowed prefix. )"
      R"(Use a new operation ID to rotate it.","type":"string","pattern":"^agent-[A-Za-z0-9_-]*$",)"
      R"("maxLength":64},"n":{"description":"Bytes to save, from 1 to 64. Bytes are never returned )"
      R"(to the agent.","type":"integer","format":"uint8","minimum":1,"maximum":64},)"
      R"("operation_id":{"description":"Stable caller-chosen ID. Reuse for retries of this )"
      R"(operation; change only for a new secret.","type":"string","pattern":"^[A-Za-z0-9_-]{1,128}$"}},)"
      R"("additionalProperties":false,"required":["label","n","operation_id"]})");
}

TEST(Schemas, LabelPatternMatchesOnlyPrefixedLabels) {
  // regex_match must match the whole string, which agrees with the pattern's ^ and $ anchors.
  std::regex pattern(input_schema("agent-")["properties"]["label"]["pattern"].get<std::string>());
  // "agent-" passes because the suffix class uses *, so the suffix may be empty. "agent--x" passes
  // because - is inside the class.
  for (const char* label : {"agent-", "agent-db_1", "agent--x"}) {
    EXPECT_TRUE(std::regex_match(label, pattern)) << label;
  }
  // These fail because the prefix must come first, "." is outside the class, "agent" lacks the
  // hyphen, and the match is case-sensitive.
  for (const char* label : {"db-agent-", "agent-a.b", "agent", "Agent-x"}) {
    EXPECT_FALSE(std::regex_match(label, pattern)) << label;
  }
}

// Six fields are required. fallback_reason, store_name and format may be null or absent. Here
// bytes is an unbounded uint, unlike the listing's uint8.
TEST(Schemas, SavedKeyByKey) {
  EXPECT_EQ(
      saved_schema().dump(),
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{)"
      R"("reference":{"type":"string"},"label":{"type":"string"},)"
      R"("version":{"type":"integer","format":"uint64","minimum":0},)"
      R"("bytes":{"type":"integer","format":"uint","minimum":0},"backend":{"type":"string"},)"
      R"("entropy_mode":{"type":"string"},"fallback_reason":{"type":["string","null"]},)"
      R"("store_name":{"description":"The native store's lookup name when it differs from the )"
      R"(reference (the Windows target name).","type":["string","null"]},)"
      R"("format":{"description":"How the bytes are stored: `raw` (unencoded). Absent in receipts )"
      R"(written before 0.2.","type":["string","null"]}},)"
      R"("required":["reference","label","version","bytes","backend","entropy_mode"]})");
}

// The per-entry shape is defined once under $defs and referenced from items. Only label, version,
// bytes and status are required there.
TEST(Schemas, ListingKeyByKey) {
  EXPECT_EQ(
      listing_schema().dump(),
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{)"
      R"("label_prefix":{"type":"string"},"secrets":{"type":"array","items":{"$ref":"#/$defs/Listed"}}},)"
      R"("required":["label_prefix","secrets"],"$defs":{"Listed":{"description":"One journal entry )"
      R"(as `list` shows it: metadata only, never the secret.","type":"object","properties":{)"
      R"("label":{"type":"string"},"version":{"type":"integer","format":"uint64","minimum":0},)"
      R"("bytes":{"type":"integer","format":"uint8","minimum":0,"maximum":255},)"
      R"("status":{"description":"`saved`, `deleted` or `incomplete` (interrupted or failed; the )"
      R"(owner should inspect it).","type":"string"},"entropy_mode":{"type":["string","null"]},)"
      R"("created_at":{"description":"Unix seconds; absent for secrets created before 0.2.",)"
      R"("type":["integer","null"],"format":"uint64","minimum":0},)"
      R"("reference":{"type":["string","null"]}},"required":["label","version","bytes","status"]}}})");
}

// Two tools are listed, get_random_bytes first. Only list_secrets carries annotations, and its
// input schema is an empty object type.
TEST(Tools, ListedInNameOrderWithReadOnlyHintOnListSecretsOnly) {
  Json tools = tool_listings(settings(config::Mode::local_only));
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]["name"], "get_random_bytes");
  EXPECT_FALSE(tools[0].contains("annotations"));
  EXPECT_FALSE(tools[0].contains("title"));
  // Comparing against input_schema("agent_") ties the listed schema to the label_prefix passed to
  // settings.
  EXPECT_EQ(tools[0]["inputSchema"], input_schema("agent_"));
  EXPECT_EQ(tools[0]["outputSchema"], saved_schema());
  EXPECT_EQ(tools[1]["name"], "list_secrets");
  EXPECT_EQ(tools[1]["description"], list_secrets_description());
  EXPECT_EQ(tools[1]["inputSchema"].dump(), R"({"type":"object"})");
  EXPECT_EQ(tools[1]["outputSchema"], listing_schema());
  EXPECT_EQ(tools[1]["annotations"].dump(), R"({"readOnlyHint":true})");
}

}  // namespace
}  // namespace velmorin::mcp
