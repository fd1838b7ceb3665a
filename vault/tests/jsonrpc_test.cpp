/*
 * Tests decode, which turns one line into either an RpcMessage classified as request, notification
 * or response, or an Undecodable that says whether a reply is owed and with which id. Also covered
 * are the record of a repeated tool argument and the exact shapes built by response and
 * error_response.
 */
#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

namespace velmorin::mcp {
namespace {

TEST(Decode, ValidMessagesKeepTheirParts) {
  auto request = std::get<RpcMessage>(
      decode(R"({"jsonrpc":"2.0","id":"a-1","method":"tools/list","params":{"cursor":null}})"));
  EXPECT_EQ(request.kind, RpcMessage::Kind::request);
  EXPECT_EQ(request.id, "a-1");
  EXPECT_EQ(request.method, "tools/list");
  EXPECT_TRUE(request.params.is_object());

  // An id at the uint64 maximum round-trips exactly through dump, and absent params decode as
  // null.
  auto numeric = std::get<RpcMessage>(
      decode(R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})"));
  EXPECT_EQ(numeric.id.dump(), "18446744073709551615");
  EXPECT_TRUE(numeric.params.is_null());

  // A method with no id is a notification; an id with either result or error makes a response.
  auto notification =
      std::get<RpcMessage>(decode(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  EXPECT_EQ(notification.kind, RpcMessage::Kind::notification);

  auto answer = std::get<RpcMessage>(decode(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
  EXPECT_EQ(answer.kind, RpcMessage::Kind::response);
  auto failed =
      std::get<RpcMessage>(decode(R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"x"}})"));
  EXPECT_EQ(failed.kind, RpcMessage::Kind::response);
}

TEST(Decode, UndecodableLinesAreAnsweredOnlyWhenTheyCouldBeRequests) {
  using namespace std::string_literals;
  struct Case {
    std::string line;
    std::optional<std::string> reply_id;  // dump of the id; nullopt: no reply
  };
  // Text that does not parse as one JSON value (bad syntax, truncation, invalid UTF-8, trailing
  // data, whitespace only, any raw NUL) gets no reply. A parsed value that is not a valid request
  // is answered with its id when that id is usable, and with null when the id is missing, null,
  // fractional, an object or repeated. Malformed responses get no reply.
  const Case cases[] = {
      {"not json", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xff\"}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"} x", std::nullopt},
      {"   ", std::nullopt},
      // A raw NUL is not JSON: neither after the message nor inside a string.
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\0garbage"s, std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\0"s, std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"pi\0ng\"}"s, std::nullopt},
      {"\0{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}"s, std::nullopt},
      {"[]", "null"},
      {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", "null"},
      {"42", "null"},
      {"{\"foo\":\"bar\"}", "null"},
      {"{\"jsonrpc\":\"2.0\",\"id\":7}", "7"},
      {"{\"jsonrpc\":\"1.0\",\"id\":7,\"method\":\"ping\"}", "7"},
      {"{\"id\":7,\"method\":\"ping\"}", "7"},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"q\",\"method\":5}", "\"q\""},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\",\"params\":[1]}", "7"},
      {"{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}", "null"},
      {"{\"jsonrpc\":\"2.0\",\"id\":1.5,\"method\":\"ping\"}", "null"},
      {"{\"jsonrpc\":\"2.0\",\"id\":{},\"method\":\"ping\"}", "null"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":\"bar\"}", "null"},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\",\"result\":{}}", "7"},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"id\":8,\"method\":\"ping\"}", "null"},
      {"{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"x\",\"params\":{\"a\":1,\"a\":2}}", "7"},
      // Malformed responses are never answered.
      {"{\"jsonrpc\":\"2.0\",\"result\":{}}", std::nullopt},
      {"{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{},\"error\":{}}", std::nullopt},
      {"{\"id\":3,\"result\":{}}", std::nullopt},
  };
  // Every case must be Undecodable; then whether a reply id exists and, if it does, its dump must
  // both match.
  for (const Case& c : cases) {
    Decoded decoded = decode(c.line);
    ASSERT_TRUE(std::holds_alternative<Undecodable>(decoded)) << c.line;
    const auto& reply = std::get<Undecodable>(decoded).reply_id;
    ASSERT_EQ(reply.has_value(), c.reply_id.has_value()) << c.line;
    if (reply) {
      EXPECT_EQ(reply->dump(), *c.reply_id) << c.line;
    }
  }
}

TEST(Decode, RepeatedToolArgumentIsRecordedWhereItOccurs) {
  // The second label comes after two members (label and n), which is the 2 expected in
  // repeated_after. Later values win while each name keeps its first position.
  auto message = std::get<RpcMessage>(decode(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"label":"a","n":1,"label":"b","n":2}}})"));
  ASSERT_TRUE(message.repeated_argument);
  EXPECT_EQ(*message.repeated_argument, "label");
  EXPECT_EQ(message.repeated_after, 2u);
  // Member order is kept, one value per name.
  EXPECT_EQ(message.params["arguments"].dump(), R"({"label":"b","n":2})");

  // A repeated key nested inside an argument's value is not recorded as a repeated argument.
  auto nested = std::get<RpcMessage>(decode(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"t","arguments":{"label":{"x":1,"x":2}}}})"));
  EXPECT_FALSE(nested.repeated_argument);
}

TEST(Responses, ErrorsCarryCodeAndMessageOnly) {
  // Errors carry only code and message, and both builders emit jsonrpc, id, then result or error,
  // in that order.
  EXPECT_EQ(error_response(Json(5), {-32601, "foo/bar"}).dump(),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"foo/bar"}})");
  EXPECT_EQ(response(Json("x"), Json::object()).dump(),
            R"({"jsonrpc":"2.0","id":"x","result":{}})");
}

}  // namespace
}  // namespace velmorin::mcp
