#include "velmorin/sealed_core/json.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/testing/envelope_writer.hpp"

namespace velmorin::sealed_core::json {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

Bytes32 filled(std::uint8_t byte) {
  Bytes32 b{};
  b.fill(byte);
  return b;
}

Bytes32 public_key(std::uint8_t seed) { return *crypto::x25519_public(filled(seed)); }

// The next alphabet character: for a canonical last character (index a
// multiple of 4) it is the same value with a non-zero unused bit.
char next_char(char c) { return alphabet[(alphabet.find(c) + 1) % 64]; }

TEST(TextForm, DecodeCases) {
  const std::string zeros(43, 'A');
  const std::string ones = encode(filled(0xff));
  ASSERT_EQ(ones, std::string(42, '_') + "8");
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {zeros, true},
      {ones, true},
      {zeros + "=", false},
      {zeros.substr(0, 42) + "=", false},
      {zeros.substr(0, 42), false},
      {zeros + "A", false},
      {"", false},
      {"+" + zeros.substr(1), false},
      {"/" + zeros.substr(1), false},
      {zeros.substr(0, 42) + "B", false},
      {ones.substr(0, 42) + "9", false},
      {zeros.substr(0, 20) + " " + zeros.substr(21), false},
      {zeros.substr(0, 20) + "\xc3" + zeros.substr(21), false},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), RequestFailure::invalid_encoding);
    }
  }
  EXPECT_EQ(*decode(zeros), Bytes32{});
  EXPECT_EQ(*decode(ones), filled(0xff));
}

TEST(TextForm, EveryCanonicalLastCharacterRoundTrips) {
  for (unsigned last = 0; last < 256; ++last) {
    Bytes32 value = filled(0x5a);
    value[31] = static_cast<std::uint8_t>(last);
    std::string text = encode(value);
    ASSERT_EQ(text.size(), 43u);
    EXPECT_NE(std::string_view("AEIMQUYcgkosw048").find(text.back()), std::string_view::npos);
    auto back = decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
    text.back() = next_char(text.back());
    EXPECT_FALSE(decode(text));
  }
}

TEST(WireRequestWrite, CompactFixedOrder) {
  auto r = Request::create(32, public_key(1));
  ASSERT_TRUE(r);
  WireRequest wire{1, 32, encode(r->pk_c()), encode(r->request_id())};
  std::string text = write(wire);
  EXPECT_EQ(text, "{\"version\":1,\"n\":32,\"pk_c\":\"" + wire.pk_c + "\",\"request_id\":\"" +
                      wire.request_id + "\"}");
  EXPECT_EQ(text.size(), 132u);
  wire.n = 7;
  EXPECT_EQ(write(wire).size(), 131u);
  auto back = read_request(write(wire));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, wire);
}

TEST(WireRequestWrite, EscapesOddStrings) {
  WireRequest wire{1, 1, "a\"b\\c\n", "\x01"};
  auto back = read_request(write(wire));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, wire);
}

TEST(WireRequestRead, StrictCases) {
  const std::string k(43, 'A');
  auto obj = [&](std::string_view version, std::string_view n, std::string_view extra = "") {
    return "{\"version\":" + std::string(version) + ",\"n\":" + std::string(n) + ",\"pk_c\":\"" +
           k + "\",\"request_id\":\"" + k + "\"" + std::string(extra) + "}";
  };
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {obj("1", "32"), true},
      {" \n" + obj("1", "32") + " \t\r\n", true},
      {obj("0", "255"), true},
      {obj("1", "32") + "x", false},
      {obj("1", "32") + "{}", false},
      {obj("1", "32", ",\"extra\":1"), false},
      {obj("1", "32", ",\"n\":32"), false},
      {obj("1", "256"), false},
      {obj("256", "1"), false},
      {obj("-1", "1"), false},
      {obj("1", "1.0"), false},
      {obj("1", "1e0"), false},
      {obj("1", "\"1\""), false},
      {obj("1", "null"), false},
      {"{\"version\":1,\"n\":32,\"pk_c\":\"" + k + "\"}", false},
      {"{\"version\":1,\"N\":32,\"pk_c\":\"" + k + "\",\"request_id\":\"" + k + "\"}", false},
      {"{\"version\":1,\"n\":32,\"pk_c\":5,\"request_id\":\"" + k + "\"}", false},
      {"[" + obj("1", "32") + "]", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), RequestFailure::parse_failure);
    }
  }
  // Escapes are undone before anything else looks at the value.
  auto escaped = read_request("{\"version\":1,\"n\":1,\"pk_c\":\"\\u0041B\",\"request_id\":\"\"}");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->pk_c, "AB");
}

// A well-formed envelope for n bytes: self-consistent echoed request and a
// ct of the right length. The bytes are not sealed; decoding does not open.
WireEnvelope valid_envelope(unsigned n) {
  auto r = Request::create(n, public_key(3));
  std::vector<std::uint8_t> ct(n + 16, 0x77);
  return WireEnvelope{
      WireRequest{1, static_cast<std::uint8_t>(n), encode(r->pk_c()), encode(r->request_id())},
      encode(filled(0x10)), encode(filled(0x20)), encode(public_key(4)),
      crypto::base64url_encode(ct)};
}

TEST(WireEnvelopeRead, StrictCases) {
  const WireEnvelope env = valid_envelope(32);
  const std::string text = write(env);
  auto back = read_envelope(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, env);

  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    auto at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  const std::string bad[] = {
      replaced("{\"request\":", "{\"x\":0,\"request\":"),
      replaced("{\"version\":", "{\"x\":0,\"version\":"),
      replaced("\"n\":32", "\"n\":256"),
      replaced("\"n\":32", "\"n\":1.0"),
      replaced("\"version\":1", "\"version\":-1"),
      replaced(",\"enc\":", ",\"enc\":\"\",\"enc\":"),
      replaced(",\"ct\":\"" + env.ct + "\"", ""),
      replaced("\"ct\":\"" + env.ct + "\"", "\"ct\":null"),
      replaced("\"fw_digest\":\"" + env.fw_digest + "\"", "\"fw_digest\":[]"),
      "{\"request\":\"x\",\"device_pk_id\":\"\",\"fw_digest\":\"\",\"enc\":\"\",\"ct\":\"\"}",
      text + ",",
      text.substr(0, text.size() - 1),
  };
  for (const auto& t : bad) {
    auto r = read_envelope(t);
    EXPECT_FALSE(r) << t;
    if (!r) {
      EXPECT_EQ(r.error(), RequestFailure::parse_failure);
    }
  }
}

TEST(EnvelopeDecode, ValidEnvelope) {
  const WireEnvelope env = valid_envelope(64);
  ASSERT_EQ(env.ct.size(), 107u);
  auto d = decode_envelope(env);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->request.n(), 64);
  EXPECT_EQ(d->request.pk_c(), public_key(3));
  EXPECT_EQ(d->device_pk_id, filled(0x10));
  EXPECT_EQ(d->fw_digest, filled(0x20));
  EXPECT_EQ(d->enc, public_key(4));
  EXPECT_EQ(d->ct, std::vector<std::uint8_t>(80, 0x77));
}

TEST(EnvelopeDecode, CtLengthFollowsN) {
  for (unsigned n : {1u, 2u, 3u, 32u, 63u, 64u}) {
    const WireEnvelope env = valid_envelope(n);
    const std::size_t l = n + 16;
    EXPECT_EQ(env.ct.size(), 4 * (l / 3) + (l % 3 == 0 ? 0 : l % 3 + 1)) << n;
    EXPECT_TRUE(decode_envelope(env)) << n;
  }
  EXPECT_EQ(valid_envelope(1).ct.size(), 23u);
  EXPECT_EQ(valid_envelope(32).ct.size(), 64u);
}

TEST(EnvelopeDecode, EachStepRejects) {
  const auto other = *Request::create(64, public_key(5));
  using Mutation = std::function<void(WireEnvelope&)>;
  struct Case {
    const char* name;
    Mutation change;
  } cases[] = {
      {"version 2", [](WireEnvelope& e) { e.request.version = 2; }},
      {"version 0", [](WireEnvelope& e) { e.request.version = 0; }},
      {"pk_c padded", [](WireEnvelope& e) { e.request.pk_c += "="; }},
      {"pk_c non-canonical",
       [](WireEnvelope& e) { e.request.pk_c.back() = next_char(e.request.pk_c.back()); }},
      {"pk_c low order",
       [](WireEnvelope& e) {
         e.request.pk_c = encode(Bytes32{});
         e.request.request_id = encode(crypto::sha256(Bytes32{}));
       }},
      {"n 0", [](WireEnvelope& e) { e.request.n = 0; }},
      {"n 65", [](WireEnvelope& e) { e.request.n = 65; }},
      {"n 63 (request id of 64)", [](WireEnvelope& e) { e.request.n = 63; }},
      {"request_id malformed", [](WireEnvelope& e) { e.request.request_id.pop_back(); }},
      {"request_id of another request",
       [&other](WireEnvelope& e) { e.request.request_id = encode(other.request_id()); }},
      {"ct 106", [](WireEnvelope& e) { e.ct.pop_back(); }},
      {"ct 108", [](WireEnvelope& e) { e.ct += "A"; }},
      {"ct non-canonical", [](WireEnvelope& e) { e.ct.back() = next_char(e.ct.back()); }},
      {"ct bad character", [](WireEnvelope& e) { e.ct[10] = '+'; }},
      {"ct padded", [](WireEnvelope& e) { e.ct.back() = '='; }},
      {"device_pk_id", [](WireEnvelope& e) { e.device_pk_id = e.device_pk_id.substr(1); }},
      {"fw_digest", [](WireEnvelope& e) { e.fw_digest.back() = next_char(e.fw_digest.back()); }},
      {"enc", [](WireEnvelope& e) { e.enc[0] = '/'; }},
  };
  for (const auto& c : cases) {
    WireEnvelope env = valid_envelope(64);
    c.change(env);
    auto d = decode_envelope(env);
    EXPECT_FALSE(d) << c.name;
    if (!d) {
      EXPECT_EQ(d.error(), RequestFailure::invalid_envelope) << c.name;
    }
  }
}

}  // namespace
}  // namespace velmorin::sealed_core::json
