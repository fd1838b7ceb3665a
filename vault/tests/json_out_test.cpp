/*
 * Checks that Writer::send_result puts on the wire exactly the bytes that the document-tree path
 * (listing_json, tool_result, response, to_line plus a newline) gives for a listing reply. Each
 * case runs a Writer over a pipe through wire_bytes and compares the collected bytes with either
 * fixed strings or the tree path's output. The string and integer appenders are checked against
 * nlohmann::json and std::to_string, and a closed Writer must refuse to send.
 */
#include "mcp/json_out.hpp"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "listing_json.hpp"
#include "mcp/tool_result.hpp"
#include "mcp/transport.hpp"

namespace velmorin::mcp {
namespace {

// Everything written to a pipe by `write`, read until the writer's end closes.
template <typename Write>
std::string wire_bytes(Write write) {
  // The pipe is read on its own thread while write runs, so a reply larger than the pipe's buffer
  // cannot block the writer; only the reader touches collected until join.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::string collected;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
      collected.append(buf, static_cast<std::size_t>(n));
  });
  {
    // The Writer lives in its own scope so it is destroyed before the write end is closed; the
    // reader's read returns 0, ending its loop, only once that end is closed.
    Writer writer(fds[1]);
    write(writer);
  }
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  return collected;
}

// Three entries, one for each status. The incomplete one leaves entropy_mode, created_at and
// reference unset, and the pinned reply has no such keys for it. The deleted one has the largest
// uint64 version and a reference holding a backslash, quotes, a tab, a 0x01 byte and a 0x7f byte.
app::Listing small_listing() {
  app::Listed incomplete;
  incomplete.label = "agent_a";
  incomplete.version = 2;
  incomplete.bytes = 16;
  incomplete.status = app::ListedStatus::incomplete;
  app::Listed saved{.label = "agent_b",
                    .version = 1,
                    .bytes = 64,
                    .status = app::ListedStatus::saved,
                    .entropy_mode = app::EntropyMode::mixed,
                    .created_at = 1765000000,
                    .reference = "/home/o\xC3\xA9/keys/agent_b#1.key"};
  app::Listed deleted{.label = "agent_b",
                      .version = 18446744073709551615ull,
                      .bytes = 1,
                      .status = app::ListedStatus::deleted,
                      .entropy_mode = app::EntropyMode::local_only,
                      .created_at = 0,
                      .reference = "C:\\vault\\\"q\"\t\x01\x7f"};
  return {.label_prefix = "agent_", .secrets = {incomplete, saved, deleted}};
}

// The reply lines below were captured from the document-tree serialisation
// this writer replaced; clients may compare replies byte for byte, so they
// must not change.
TEST(ListingReply, WireBytesArePinned) {
  const std::string pinned =
      "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"content\":[{\"type\":\"text\",\"text\""
      ":\"{\\\"label_prefix\\\":\\\"agent_\\\",\\\"secrets\\\":[{\\\"bytes\\\":16,\\\"la"
      "bel\\\":\\\"agent_a\\\",\\\"status\\\":\\\"incomplete\\\",\\\"version\\\":2},{\\\""
      "bytes\\\":64,\\\"created_at\\\":1765000000,\\\"entropy_mode\\\":\\\"mixed\\\",\\\""
      "label\\\":\\\"agent_b\\\",\\\"reference\\\":\\\"/home/o\xC3"
      "\xA9"
      "/keys/agent_b#1.key\\\",\\\"status\\\":\\\"saved\\\",\\\"version\\\":1},{\\\"byte"
      "s\\\":1,\\\"created_at\\\":0,\\\"entropy_mode\\\":\\\"local_only\\\",\\\"label\\\""
      ":\\\"agent_b\\\",\\\"reference\\\":\\\"C:\\\\\\\\vault\\\\\\\\\\\\\\\"q\\\\\\\"\\"
      "\\t\\\\u0001\x7F"
      "\\\",\\\"status\\\":\\\"deleted\\\",\\\"version\\\":18446744073709551615}]}\"}],\""
      "structuredContent\":{\"label_prefix\":\"agent_\",\"secrets\":[{\"label\":\"agent_"
      "a\",\"version\":2,\"bytes\":16,\"status\":\"incomplete\"},{\"label\":\"agent_b\","
      "\"version\":1,\"bytes\":64,\"status\":\"saved\",\"entropy_mode\":\"mixed\",\"crea"
      "ted_at\":1765000000,\"reference\":\"/home/o\xC3"
      "\xA9"
      "/keys/agent_b#1.key\"},{\"label\":\"agent_b\",\"version\":18446744073709551615,\""
      "bytes\":1,\"status\":\"deleted\",\"entropy_mode\":\"local_only\",\"created_at\":0"
      ",\"reference\":\"C:\\\\vault\\\\\\\"q\\\"\\t\\u0001\x7F"
      "\"}]},\"isError\":false}}\x0A";
  std::string wire = wire_bytes([](Writer& writer) {
    EXPECT_TRUE(writer.send_result(Json(7), listing_result(small_listing())).has_value());
  });
  EXPECT_EQ(wire, pinned);

  // A string id with multi-byte UTF-8 is echoed unescaped, and an empty secrets list is written as
  // [] in both text and structuredContent.
  const std::string empty_pinned =
      "{\"jsonrpc\":\"2.0\",\"id\":\"req-\xE2"
      "\x82"
      "\xAC"
      "\",\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"{\\\"label_prefix\\\":\\"
      "\"x_\\\",\\\"secrets\\\":[]}\"}],\"structuredContent\":{\"label_prefix\":\"x_\",\""
      "secrets\":[]},\"isError\":false}}\x0A";
  wire = wire_bytes([](Writer& writer) {
    app::Listing empty{.label_prefix = "x_", .secrets = {}};
    EXPECT_TRUE(writer.send_result(Json("req-\xE2\x82\xAC"), listing_result(empty)).has_value());
  });
  EXPECT_EQ(wire, empty_pinned);
}

// The direct writer against the document tree for values the pinned listing
// does not reach: every escape, invalid UTF-8 (replaced), the extremes of
// well-formed UTF-8 and of the integers.
TEST(ListingReply, SameBytesAsTheDocumentTreeForEveryKindOfString) {
  // The NUL case is built with an explicit length of 10 so the embedded NUL is kept instead of
  // ending the literal.
  const std::vector<std::string> strings = {
      "",
      "plain",
      std::string("nul\0inside", 10),
      "\b\f\n\r\t\x1f\x7f",
      "quote\" backslash\\ slash/",
      "\xF4\x8F\xBF\xBF \xF0\x90\x80\x80 \xE0\xA0\x80 \xED\x9F\xBF",  // edges of well-formed
      "bad \xFF byte",
      "truncated \xE2\x82",
      "surrogate \xED\xA0\x80 half",
      "overlong \xC0\xAF and \xE0\x80\xAF",
      "above \xF4\x90\x80\x80 max",
      "\xC3\xA9\"\xC3",
  };
  for (const std::string& s : strings) {
    std::string direct;
    // nlohmann's dump with ensure_ascii false and the replace handler is the reference: invalid
    // UTF-8 becomes a replacement character, and well-formed sequences pass through as bytes.
    append_json_string(direct, s);
    EXPECT_EQ(direct,
              nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << ::testing::PrintToString(s);

    // A stored word this vault does not know is written as it was read.
    app::Listed listed{.label = s,
                       .version = 0,
                       .bytes = 255,
                       .status = app::ListedStatus::saved,
                       .entropy_mode = Word<app::EntropyMode>::read(s),
                       .created_at = 18446744073709551615ull,
                       .reference = s};
    // Each string also serves as label, prefix and reference, and the entry appears twice, with
    // version 0 and created_at at the uint64 maximum.
    app::Listing listing{.label_prefix = s, .secrets = {listed, listed}};
    std::string tree = to_line(response(Json(1), tool_result(listing_json(listing))));
    tree += '\n';
    std::string wire = wire_bytes([&](Writer& writer) {
      EXPECT_TRUE(writer.send_result(Json(1), listing_result(listing)).has_value());
    });
    EXPECT_EQ(wire, tree) << ::testing::PrintToString(s);
  }
}

TEST(ListingReply, IntegersAsDecimalDigits) {
  // The values cover zero, the step from one digit to two, 255 and the uint64 maximum.
  for (std::uint64_t value : {0ull, 9ull, 10ull, 255ull, 1765000000ull, 18446744073709551615ull}) {
    std::string out;
    append_json_uint(out, value);
    EXPECT_EQ(out, std::to_string(value));
  }
}

// A reply far larger than a pipe's buffer arrives whole, in order, as one
// line, however writev splits it.
TEST(ListingReply, LargeListingArrivesWholeThroughAPipe) {
  app::Listing listing{.label_prefix = "agent_", .secrets = {}};
  // 3000 entries make the reply big enough that the ASSERT_GT below holds, at more than four times
  // the reader's 65536-byte buffer, so it must arrive over several reads.
  for (std::uint64_t i = 0; i < 3000; ++i) {
    listing.secrets.push_back({.label = "agent_" + std::to_string(i % 7),
                               .version = i,
                               .bytes = 32,
                               .status = app::ListedStatus::saved,
                               .entropy_mode = app::EntropyMode::local_only,
                               .created_at = 1765000000 + i,
                               .reference = "/keys/agent_" + std::to_string(i) + ".key"});
  }
  std::string tree = to_line(response(Json("big"), tool_result(listing_json(listing))));
  tree += '\n';
  ASSERT_GT(tree.size(), 4u * 65536);
  EXPECT_EQ(wire_bytes([&](Writer& writer) {
              EXPECT_TRUE(writer.send_result(Json("big"), listing_result(listing)).has_value());
            }),
            tree);
}

TEST(ListingReply, WrittenResultAfterCloseFailsAsClosed) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Writer writer(fds[1]);
  // After close, send_result reports SendError::closed instead of writing; the test closes both
  // pipe ends itself.
  writer.close();
  EXPECT_EQ(writer.send_result(Json(1), "{}").error(), SendError::closed);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace velmorin::mcp
