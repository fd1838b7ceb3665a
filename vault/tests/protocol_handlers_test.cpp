/*
 * Tests the protocol handlers as plain functions, with no transport: which revision is agreed for
 * a requested one, the exact `initialize` result and its refusals, the fixed answers of the
 * default method table, and the `discover` result. Replies are a variant of a JSON result and an
 * `RpcError`, so each test first checks which alternative it got, then compares dumped JSON text,
 * which also fixes the order of keys. The label prefix passed to `initialize` and `discover` shows
 * up in the instructions text.
 */
#include "mcp/protocol_handlers.hpp"

#include <gtest/gtest.h>

#include "velmorin/version.hpp"

namespace velmorin::mcp {
namespace {

// Matching is on the exact string: a requested revision is kept only if it is one of the four
// served ones. Later, earlier-unknown, empty or padded strings such as "2025-06-18 " all get the
// latest served revision.
TEST(Negotiation, KnownEarlierRevisionsAreKeptEverythingElseGetsOurs) {
  const std::pair<const char*, const char*> cases[] = {
      {"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
      {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"2030-01-01", "2025-11-25"},
      {"2024-10-07", "2025-11-25"}, {"", "2025-11-25"},           {"2025-06-18 ", "2025-11-25"},
  };
  for (auto [requested, agreed] : cases)
    EXPECT_EQ(negotiate_revision(requested), agreed) << requested;
}

TEST(Initialize, ResultHasRevisionCapabilitiesIdentityAndInstructions) {
  Json params = {{"protocolVersion", "2025-06-18"},
                 {"capabilities", Json::object()},
                 {"clientInfo", {{"name", "c"}, {"version", "1"}}}};
  // The prefix "agent_" given here is the one the instructions below name as required for labels.
  Reply reply = initialize(params, "agent_");
  ASSERT_TRUE(std::holds_alternative<Json>(reply));
  EXPECT_EQ(
      std::get<Json>(reply).dump(),
      R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
      R"("serverInfo":{"name":"velmorin-vault","title":"Velmorin Vault","version":")" +
          std::string(velmorin::version) +
          R"("},)"
          R"("instructions":"Local vault: tools return references and metadata only. Never read, )"
          R"(print or export a stored secret into the conversation; the owner reveals secrets )"
          R"(with `velmorin-vault reveal` in their own terminal. Labels must start with )"
          R"(\"agent_\". Reuse operation_id after an uncertain reply. If entropy_mode is )"
          R"(local_only, the secret has no remote contribution."})");
}

TEST(Initialize, WithoutAProtocolVersionItIsRefused) {
  // A missing params value, an object with no protocolVersion, and a protocolVersion that is a
  // number and not a string are each refused with the invalid-params code.
  for (const Json& params : {Json(), Json::object(), Json{{"protocolVersion", 5}}}) {
    Reply reply = initialize(params, "p");
    ASSERT_TRUE(std::holds_alternative<RpcError>(reply)) << params.dump();
    EXPECT_EQ(std::get<RpcError>(reply).code, invalid_params_code);
  }
}

TEST(MethodTable, DefaultAnswers) {
  const std::pair<const char*, const char*> results[] = {
      {"ping", "{}"},
      {"prompts/list", R"({"prompts":[]})"},
      {"resources/list", R"({"resources":[]})"},
      {"resources/templates/list", R"({"resourceTemplates":[]})"},
      {"completion/complete", R"({"completion":{"values":[]}})"},
  };
  // Methods that need nothing from the vault get a fixed result: an empty object for ping, empty
  // lists for the rest.
  for (auto [method, result] : results) {
    Reply reply = default_answer(method);
    ASSERT_TRUE(std::holds_alternative<Json>(reply)) << method;
    EXPECT_EQ(std::get<Json>(reply).dump(), result);
  }
  // Every other method, including unknown names and "PING" (names are matched case-sensitively),
  // gets JSON-RPC's method-not-found code -32601 with the method name in the error.
  for (const char* method :
       {"prompts/get", "resources/read", "resources/subscribe", "resources/unsubscribe",
        "logging/setLevel", "tasks/get", "tasks/cancel", "tasks/update", "foo/bar", "PING"}) {
    Reply reply = default_answer(method);
    ASSERT_TRUE(std::holds_alternative<RpcError>(reply)) << method;
    EXPECT_EQ(std::get<RpcError>(reply), (RpcError{-32601, method}));
  }
}

TEST(Discover, ListsTheServedRevisionsWithIdentityInMeta) {
  Json result = discover("x-");
  // 2026-07-28 is known but never agreed on, so it is not offered.
  EXPECT_EQ(result["supportedVersions"].dump(),
            R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25"])");
  // The capabilities and instructions come from the same functions `initialize` uses, so the two
  // replies cannot drift apart, and serverInfo moves under the namespaced `_meta` key, not the top
  // level.
  EXPECT_EQ(result["capabilities"], capabilities());
  Json meta = Json::object();
  meta["io.modelcontextprotocol/serverInfo"] = server_info();
  EXPECT_EQ(result["_meta"], meta);
  EXPECT_FALSE(result.contains("serverInfo"));
  EXPECT_EQ(result["instructions"], instructions("x-"));
}

}  // namespace
}  // namespace velmorin::mcp
