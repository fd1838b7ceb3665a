// The get_public_key tool in the server: offered only when the configuration
// turns it on, leaving the listing of a configuration without it exactly as
// it was, and answering with the public forms of the stored key.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mcp/schemas.hpp"
#include "mcp/server.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/key_formats.hpp"
#include "velmorin/test_support/vault_dir.hpp"

namespace velmorin::mcp {
namespace {

class PublicKeyTool : public ::testing::Test {
 protected:
  std::shared_ptr<const app::Vault> vault(std::vector<config::ExtraTool> tools) const {
    config::Config c;
    c.state_dir = root_.state();
    c.store = config::PrivateFile{root_.keys()};
    c.label_prefix = "agent_";
    c.tools = std::move(tools);
    auto v = app::Vault::create(std::move(c));
    EXPECT_TRUE(v);
    return std::make_shared<const app::Vault>(std::move(*v));
  }

  // Wraps the tool name and the raw arguments text in a tools/call JSON-RPC line with id 1,
  // decodes it and hands the message to `call_tool`. The arguments are spliced in unescaped, so
  // they must already be a JSON object text.
  static Reply call(const Server& server, const std::string& name, const std::string& arguments) {
    const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                             name + R"(","arguments":)" + arguments + "}}";
    return server.call_tool(std::get<RpcMessage>(decode(line)), {});
  }

  const test::VaultDir root_;
};

// Without the tool, the listing is the two tools' entries and nothing else,
// byte for byte; an empty list turns nothing on.
TEST_F(PublicKeyTool, WithoutToolsTheListingIsTheTwoTools) {
  // These settings must describe what `vault({})` configures (the private-file store, the `agent_`
  // prefix), or the byte-for-byte comparison below fails for reasons unrelated to the extra tool.
  const ToolSettings settings{.store_phrase = "a private file",
                              .label_prefix = "agent_",
                              .mode = config::Mode::local_only,
                              .api_key_env = "VELMORIN_API_KEY"};
  Json expected = Json::object();
  expected["tools"] = tool_listings(settings);
  const Server plain = Server::create(vault({}));
  EXPECT_EQ(plain.list_tools().dump(), expected.dump());
  // A tool left out of the configuration is refused exactly like an unknown name, even though its
  // arguments are valid.
  const auto reply = call(plain, "get_public_key", R"({"label":"agent_k","type":"ed25519"})");
  ASSERT_TRUE(std::holds_alternative<RpcError>(reply));
  EXPECT_EQ(std::get<RpcError>(reply).message, "tool not found");

  const Server with = Server::create(vault({config::ExtraTool::get_public_key}));
  const Json tools = with.list_tools()["tools"];
  // Turning the tool on adds exactly one entry, placed first; the two usual entries follow in
  // their unchanged order.
  ASSERT_EQ(tools.size(), 3U);
  EXPECT_EQ(tools[0], public_key_listing("agent_"));
  EXPECT_EQ(tools[1], expected["tools"][0]);
  EXPECT_EQ(tools[2], expected["tools"][1]);
}

TEST_F(PublicKeyTool, AnswersWithTheFormsOfTheType) {
  const auto shared = vault({config::ExtraTool::get_public_key});
  // Saves a 32-byte secret under `agent_k`; being the first saved under that label, it is expected
  // as version 1 below.
  ASSERT_TRUE(shared->generate({"agent_k", 32, "op-1"}));
  const Server server = Server::create(shared);
  // The private bytes of version 1 are revealed only so the test can derive the expected public
  // key itself and compare.
  const auto revealed = shared->reveal("agent_k", 1);
  const auto public_key =
      *crypto::ed25519_public(std::span<const std::uint8_t, 32>(revealed->bytes.data(), 32));

  const auto reply = call(server, "get_public_key", R"({"label":"agent_k","type":"ed25519"})");
  ASSERT_TRUE(std::holds_alternative<Json>(reply));
  const Json& structured = std::get<Json>(reply)["structuredContent"];
  Json expected = Json::object();
  expected["label"] = "agent_k";
  expected["version"] = 1;
  expected["type"] = "ed25519";
  expected["hex"] = crypto::to_hex(public_key);
  // The OpenSSH line's comment is the label and version joined by `#`, here `agent_k#1`.
  expected["openssh"] = key_formats::openssh_ed25519_line(public_key, "agent_k#1");
  expected["base64"] = std::string(key_formats::base64(public_key).view());
  // Comparing dumps checks key order too, and that the reply has no other fields, such as null
  // placeholders for the forms an ed25519 key lacks.
  EXPECT_EQ(structured.dump(), expected.dump());
  // The private key appears nowhere in the reply.
  const std::string text = std::get<Json>(reply).dump();
  // Searches the whole reply, not only the structured part, for the private key in hex and in
  // base64.
  EXPECT_EQ(text.find(crypto::to_hex(revealed->bytes.span())), std::string::npos);
  EXPECT_EQ(text.find(std::string(key_formats::base64(revealed->bytes.span()).view())),
            std::string::npos);

  // Each row pairs arguments with the expected JSON-RPC code and message prefix. Malformed input
  // (wrong prefix, a dot in the label, an unknown type) gives -32602; input that is well formed
  // but does not match the store (x25519 asked of `agent_k`, a version never saved) gives -32603.
  const std::pair<const char*, std::pair<int, const char*>> refused[] = {
      {R"({"label":"agent_k","type":"x25519"})", {-32603, "key_type_mismatch: "}},
      {R"({"label":"other_k","type":"x25519"})", {-32602, "label_prefix_mismatch: "}},
      {R"({"label":"agent_k.1","type":"x25519"})", {-32602, "invalid_label: "}},
      {R"({"label":"agent_k","version":2,"type":"x25519"})", {-32603, "secret_not_found: "}},
      {R"({"label":"agent_k","type":"dsa"})", {-32602, "failed to deserialize parameters: "}},
  };
  for (const auto& [arguments, expected_error] : refused) {
    const auto r = call(server, "get_public_key", arguments);
    ASSERT_TRUE(std::holds_alternative<RpcError>(r)) << arguments;
    EXPECT_EQ(std::get<RpcError>(r).code, expected_error.first) << arguments;
    // Only the prefix is checked, since the messages go on with details after the colon.
    EXPECT_TRUE(std::get<RpcError>(r).message.starts_with(expected_error.second))
        << arguments << ": " << std::get<RpcError>(r).message;
  }
}

TEST(Schemas, PublicKeyKeyByKey) {
  // The whole input schema is compared as text, so property order, the label pattern built from
  // the prefix and the 64-character limit are all pinned.
  EXPECT_EQ(
      public_key_input_schema("agent_").dump(),
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"PublicKeyInput",)"
      R"("type":"object","properties":{"label":{"description":"Label of a saved 32-byte secret, )"
      R"(within the configured allowed prefix.","type":"string","pattern":"^agent_[A-Za-z0-9_-]*$",)"
      R"("maxLength":64},"version":{"description":"The secret's version; absent or null: the newest )"
      R"(saved version.","type":["integer","null"],"format":"uint64","minimum":0},)"
      R"("type":{"description":"ed25519 (SSH keys, signatures) or x25519 (WireGuard, age )"
      R"(encryption).","type":"string","enum":["ed25519","x25519"]}},"additionalProperties":false,)"
      R"("required":["label","type"]})");
  const Json output = public_key_schema();
  EXPECT_EQ(output["required"].dump(), R"(["label","version","type","hex"])");
  // Every form that is not always present is typed as string or null.
  for (const char* optional : {"openssh", "base64", "wireguard", "age"}) {
    EXPECT_EQ(output["properties"][optional]["type"].dump(), R"(["string","null"])") << optional;
  }
  EXPECT_FALSE(output.contains("title"));
  EXPECT_FALSE(output.contains("description"));
  const Json listing = public_key_listing("agent_");
  // The listing marks the tool read-only, and its description names the configured prefix.
  EXPECT_EQ(listing["annotations"].dump(), R"({"readOnlyHint":true})");
  EXPECT_NE(listing["description"].get<std::string>().find("Labels must start with \"agent_\"."),
            std::string::npos);
}

}  // namespace
}  // namespace velmorin::mcp
