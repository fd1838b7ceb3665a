/*
 * Tests the MCP layer's argument decoders, error mapping and tool results. Each argument string is
 * wrapped in a complete tools/call line and run through the JSON-RPC decoder, whose record of
 * repeated member names is handed to the argument decoder with the arguments themselves. The
 * expected error texts pin the exact wording and the first-fault order of each decoder. The
 * remaining tests check how vault codes become JSON-RPC errors and how structured results are
 * rendered as text.
 */
#include "mcp/arguments.hpp"

#include <gtest/gtest.h>

#include "listing_json.hpp"
#include "mcp/jsonrpc.hpp"
#include "mcp/tool_error.hpp"
#include "mcp/tool_result.hpp"

namespace velmorin::mcp {
namespace {

// Decodes the arguments as they arrive inside a tools/call line, so repeated
// names are seen the way the server sees them.
std::expected<app::Input, std::string> decode_line_arguments(const std::string& arguments) {
  // The whole request line is decoded, not the arguments alone, because a parsed object keeps one
  // value per name; only the line decoder's repeated_argument and repeated_after carry the
  // "duplicate field" cases checked below.
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_random_bytes")";
  // An empty string leaves the arguments member out entirely, so the decoder receives a default
  // Json; the tests expect "missing field `label`" for that case.
  if (!arguments.empty()) line += ",\"arguments\":" + arguments;
  line += "}}";
  // std::get throws std::bad_variant_access if decode yields anything other than an RpcMessage, so
  // every line built here must be a valid request.
  auto message = std::get<RpcMessage>(decode(line));
  auto it = message.params.find("arguments");
  return decode_input(it == message.params.end() ? Json() : *it, message.repeated_argument,
                      message.repeated_after);
}

// Same wrapping as decode_line_arguments, but naming get_public_key and feeding
// decode_public_key_input.
std::expected<PublicKeyInput, std::string> decode_key_arguments(const std::string& arguments) {
  std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_public_key")";
  if (!arguments.empty()) line += ",\"arguments\":" + arguments;
  line += "}}";
  auto message = std::get<RpcMessage>(decode(line));
  auto it = message.params.find("arguments");
  return decode_public_key_input(it == message.params.end() ? Json() : *it,
                                 message.repeated_argument, message.repeated_after);
}

TEST(DecodePublicKeyInput, ShapesAndFailures) {
  using app::KeyType;
  // A null version decodes the same as an absent one, and 18446744073709551615 (the largest u64)
  // is still accepted, so the version range is the full unsigned 64-bit range.
  const std::pair<const char*, PublicKeyInput> good[] = {
      {R"({"label":"a","type":"ed25519"})", {"a", std::nullopt, KeyType::ed25519}},
      {R"({"type":"x25519","version":null,"label":""})", {"", std::nullopt, KeyType::x25519}},
      {R"({"label":"a","version":0,"type":"x25519"})", {"a", 0, KeyType::x25519}},
      {R"({"label":"a","version":18446744073709551615,"type":"ed25519"})",
       {"a", 18446744073709551615ULL, KeyType::ed25519}},
  };
  for (const auto& [arguments, expected] : good) {
    auto input = decode_key_arguments(arguments);
    ASSERT_TRUE(input) << arguments << ": " << input.error();
    EXPECT_EQ(*input, expected) << arguments;
  }
  // The variant match is case-sensitive ("Ed25519" is refused), and version rejects a negative
  // value, a string and 1.0, each with its own message.
  const std::pair<const char*, const char*> bad[] = {
      {"", "missing field `label`"},
      {"[]", "invalid type: sequence, expected struct PublicKeyInput"},
      {R"({"type":"ed25519"})", "missing field `label`"},
      {R"({"label":"a"})", "missing field `type`"},
      {R"({"label":"a","type":"rsa"})", "unknown variant, expected `ed25519` or `x25519`"},
      {R"({"label":"a","type":"Ed25519"})", "unknown variant, expected `ed25519` or `x25519`"},
      {R"({"label":"a","type":1})", "invalid type: integer `1`, expected a string"},
      {R"({"label":"a","type":"x25519","version":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"label":"a","type":"x25519","version":"1"})", "invalid type: string, expected u64"},
      {R"({"label":"a","type":"x25519","version":1.0})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"label":"a","type":"x25519","n":32})",
       "unknown field `n`, expected one of `label`, `version`, `type`"},
      {R"({"label":"a","type":"x25519","type":"ed25519"})", "duplicate field `type`"},
  };
  for (const auto& [arguments, message] : bad) {
    auto input = decode_key_arguments(arguments);
    ASSERT_FALSE(input) << arguments;
    EXPECT_EQ(input.error(), message) << arguments;
  }
}

TEST(DecodeInput, AcceptsShapeWithoutJudgingValues) {
  // n is 65 and the label is empty, yet decoding succeeds: this layer checks only types and the u8
  // range, and leaves judging values to later steps.
  auto input = decode_line_arguments(R"({"operation_id":"op","n":65,"label":""})");
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(*input, (app::Input{.label = "", .n = 65, .operation_id = "op"}));
  auto zero = decode_line_arguments(R"({"label":"a","n":0,"operation_id":"x"})");
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->n, 0);
}

TEST(DecodeInput, FailuresNameTheField) {
  // Empty input, null and {} all report the first required field, label; a u8 overflow (300) and a
  // negative value share the "invalid value" wording.
  const std::pair<const char*, const char*> cases[] = {
      {"", "missing field `label`"},
      {"null", "missing field `label`"},
      {"{}", "missing field `label`"},
      {R"({"label":"a","operation_id":"o"})", "missing field `n`"},
      {R"({"label":"a","n":1})", "missing field `operation_id`"},
      {R"({"label":"a","comment":"x","n":1,"operation_id":"o"})",
       "unknown field `comment`, expected one of `label`, `n`, `operation_id`"},
      {R"({"label":"a","n":1,"label":"b","operation_id":"o"})", "duplicate field `label`"},
      {R"({"label":"a","n":1,"operation_id":"o","n":2})", "duplicate field `n`"},
      // The walk stops at the first fault in member order.
      {R"({"zzz":1,"label":"a","label":"b"})",
       "unknown field `zzz`, expected one of `label`, `n`, `operation_id`"},
      {R"({"label":"a","label":"b","zzz":1})", "duplicate field `label`"},
      {R"({"label":"a","n":300,"operation_id":"o"})", "invalid value: integer `300`, expected u8"},
      {R"({"label":"a","n":-1,"operation_id":"o"})", "invalid value: integer `-1`, expected u8"},
      {R"({"label":"a","n":"5","operation_id":"o"})", "invalid type: string, expected u8"},
      {R"({"label":"a","n":5.0,"operation_id":"o"})",
       "invalid type: floating point `5.0`, expected u8"},
      {R"({"label":7,"n":5,"operation_id":"o"})", "invalid type: integer `7`, expected a string"},
      {R"({"label":"a","n":5,"operation_id":null})", "invalid type: null, expected a string"},
      {R"([1])", "invalid type: sequence, expected struct Input"},
  };
  for (auto [arguments, message] : cases) {
    auto input = decode_line_arguments(arguments);
    ASSERT_FALSE(input) << arguments;
    EXPECT_EQ(input.error(), message) << arguments;
  }
}

// Walks every Code from 0 to code_count - 1, so the cast relies on the enum numbering being
// contiguous from zero.
TEST(VaultError, FourArgumentCodesAreInvalidParamsTheRestInternal) {
  for (int i = 0; i < code_count; ++i) {
    auto code = static_cast<Code>(i);
    RpcError error = vault_error(code, "the hint");
    // Exactly these four codes map to JSON-RPC -32602 (invalid params); every other code maps to
    // -32603. The message is always the code word, ": " and then the hint.
    bool argument = code == Code::invalid_size || code == Code::invalid_label ||
                    code == Code::invalid_operation_id || code == Code::label_prefix_mismatch;
    EXPECT_EQ(error.code, argument ? -32602 : -32603) << code_word(code);
    EXPECT_EQ(error.message, std::string(code_word(code)) + ": the hint");
  }
}

// The expected strings show structuredContent keeping the fields in insertion order, while the
// text item holds the same object compact with its keys sorted (backend first, version last).
TEST(ToolResult, TextIsSortedCompactJsonOfTheStructuredContent) {
  app::Saved saved;
  saved.reference = "velmorin-vault:agent_x#1";
  saved.label = "agent_x";
  saved.version = 1;
  saved.bytes = 32;
  saved.backend = config::Backend::private_file;
  saved.entropy_mode = app::EntropyMode::local_only;
  saved.format = "raw";
  Json result = tool_result(saved_json(saved));
  EXPECT_EQ(result["structuredContent"].dump(),
            R"({"reference":"velmorin-vault:agent_x#1","label":"agent_x","version":1,"bytes":32,)"
            R"("backend":"private_file","entropy_mode":"local_only","format":"raw"})");
  EXPECT_EQ(result["content"].dump(),
            R"([{"type":"text","text":"{\"backend\":\"private_file\",\"bytes\":32,)"
            R"(\"entropy_mode\":\"local_only\",\"format\":\"raw\",\"label\":\"agent_x\",)"
            R"(\"reference\":\"velmorin-vault:agent_x#1\",\"version\":1}"}])");
  EXPECT_EQ(result["isError"], false);
}

// The incomplete entry sets no entropy_mode, created_at or reference, and the expected JSON omits
// those keys rather than writing null; the saved entry carries all three.
TEST(ToolResult, ListingLeavesAbsentValuesOut) {
  app::Listed incomplete;
  incomplete.label = "agent_a";
  incomplete.version = 2;
  incomplete.bytes = 16;
  incomplete.status = app::ListedStatus::incomplete;
  app::Listed saved{.label = "agent_b",
                    .version = 1,
                    .bytes = 20,
                    .status = app::ListedStatus::saved,
                    .entropy_mode = app::EntropyMode::local_only,
                    .created_at = 1700000000,
                    .reference = "r"};
  app::Listing listing{.label_prefix = "agent_", .secrets = {incomplete, saved}};
  EXPECT_EQ(listing_json(listing).dump(),
            R"({"label_prefix":"agent_","secrets":[{"label":"agent_a","version":2,"bytes":16,)"
            R"("status":"incomplete"},{"label":"agent_b","version":1,"bytes":20,"status":"saved",)"
            R"("entropy_mode":"local_only","created_at":1700000000,"reference":"r"}]})");
}

}  // namespace
}  // namespace velmorin::mcp
