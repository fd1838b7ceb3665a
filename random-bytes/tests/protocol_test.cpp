/*
 * Tests the protocol's building blocks: the compact operation context, the HKDF-based derivation
 * that mixes local and optional remote bytes, pin selection from a received envelope, and the
 * one-shot Pending exchange. Pending::start yields the state and the wire request; a test::Seal
 * built from that request plays the device, and open_and_mix must accept only the genuine
 * envelope. PendingTestAccess reads Pending's private key so the tests can check that every open,
 * successful or not, wipes it. Derivation tests pin a fixed local key so their outputs are
 * reproducible, and compare some of them against hand-computed HMAC chains.
 */
#include "velmorin/random_bytes/protocol.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "hex.hpp"
#include "sealed_service.hpp"
#include "velmorin/sealed_core/crypto.hpp"
#include "velmorin/sealed_core/hpke.hpp"
#include "velmorin/sealed_core/testing/envelope_writer.hpp"

namespace velmorin::protocol {

// Reaches Pending's private secret_key_ so tests can check its size and whether it was wiped; it
// copies nothing.
class PendingTestAccess {
 public:
  // The secret key as it is now (all zeros once the exchange ended).
  static std::span<const std::uint8_t> secret_key(const Pending& pending) {
    return pending.secret_key_.span();
  }
};

namespace {

using crypto::bytes_of;
using sealed_core::json::encode;
using Bytes = std::vector<std::uint8_t>;
using test::Device;
using test::Seal;

Bytes bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }
// True for an empty span too, since std::all_of holds vacuously.
bool all_zero(std::span<const std::uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

TEST(OperationContext, CompactArray) {
  auto c = operation_context("db_key", 3, "op-7");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, R"(["velmorin-vault-v1","db_key",3,"op-7"])");
  // Counting the quoted literal gives 39 characters: no spaces after the commas, which is what
  // makes the array compact.
  EXPECT_EQ(c->size(), 39u);
  // The largest 64-bit version is printed in full decimal, with no exponent or sign.
  EXPECT_EQ(*operation_context("A", 18446744073709551615u, "Z_9"),
            R"(["velmorin-vault-v1","A",18446744073709551615,"Z_9"])");
  // A quote, a backslash, a space or a newline in either the label or the op id is refused rather
  // than escaped.
  for (auto [label, op] : {std::pair{"a\"b", "op"}, {"a", "op\\"}, {"a b", "op"}, {"a", "op\n"}}) {
    auto bad = operation_context(label, 1, op);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), Code::invalid_request);
  }
}

class Derive : public ::testing::Test {
 protected:
  // Filled with 0, 1, ..., 31 by SetUp, so every run derives from the same local key unless a test
  // flips a byte.
  std::array<std::uint8_t, 32> local{};
  std::string context = R"(["velmorin-vault-v1","db_key",3,"op-7"])";
  void SetUp() override {
    for (std::size_t i = 0; i < local.size(); ++i) local[i] = static_cast<std::uint8_t>(i);
  }
  // Goes through derive_with_local with the fixture's fixed key; derive itself draws fresh local
  // bytes and can't be checked against known answers.
  Result<SecretBuffer> run(std::span<const std::uint8_t> remote, std::string_view ctx, unsigned n,
                           std::uint8_t flag) {
    return derive_with_local(local, remote, bytes_of(ctx), n, flag);
  }
};

// Known answers computed independently of this code base.
TEST_F(Derive, KnownAnswers) {
  auto local_only = run({}, context, 33, 0);
  ASSERT_TRUE(local_only);
  EXPECT_EQ(crypto::to_hex(local_only->span()),
            "6e7b0ae78f07ce6e09ecb65088bfb0231e562c02d198f04c636334eb6b96a5e277");
  Bytes remote(16, 0xaa);
  // With flag 1 the 16 remote bytes match n = 16; the context passed here is the usual one
  // followed by 32 bytes of 0x55.
  auto mixed = run(remote, context + std::string(32, '\x55'), 16, 1);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(crypto::to_hex(mixed->span()), "9cd5e22921be431917482cc5eb64d2d3");
}

TEST_F(Derive, ThirtyThreeBytesAreFirstBlockAndOneByteOfSecond) {
  // HKDF by hand from HMAC: prk = HMAC(SHA-256(label), local); T(1) =
  // HMAC(prk, info || 1); T(2) = HMAC(prk, T(1) || info || 2).
  const auto salt = crypto::sha256("velmorin-vault/extract/v1");
  Bytes32 prk{}, t1{}, t2{};
  ASSERT_TRUE(crypto::hmac_sha256(salt, {local}, prk));
  Bytes info = bytes(bytes_of("velmorin-vault/key/v1"));
  // Info is the label, then seven bytes carrying 33 and the context length (39) with zero bytes
  // around them, then the context. Pushing context.size() as one byte only works because the
  // context is shorter than 256 bytes.
  for (std::uint8_t b : {0, 33, 0, 0, 0, 0, static_cast<int>(context.size())}) info.push_back(b);
  info.insert(info.end(), context.begin(), context.end());
  const std::uint8_t one = 1, two = 2;
  ASSERT_TRUE(crypto::hmac_sha256(prk, {info, {&one, 1}}, t1));
  ASSERT_TRUE(crypto::hmac_sha256(prk, {t1, info, {&two, 1}}, t2));
  Bytes expected(t1.begin(), t1.end());
  // 33 bytes need two HMAC blocks: all 32 of T(1) plus the first byte of T(2).
  expected.push_back(t2[0]);
  auto out = run({}, context, 33, 0);
  ASSERT_TRUE(out);
  EXPECT_EQ(bytes(out->span()), expected);
}

TEST_F(Derive, EveryInputMatters) {
  const Bytes base = bytes(run({}, context, 32, 0)->span());
  // The same inputs give the same bytes, so the inequalities below come from the changed input
  // alone.
  EXPECT_EQ(bytes(run({}, context, 32, 0)->span()), base);

  std::string ctx2 = context;
  ctx2[5] ^= 1;
  EXPECT_NE(bytes(run({}, ctx2, 32, 0)->span()), base);
  // The length is part of the derivation: a 31-byte result is not the first 31 bytes of the
  // 32-byte one.
  EXPECT_NE(bytes(run({}, context, 31, 0)->span()), Bytes(base.begin(), base.end() - 1));
  local[0] ^= 1;
  EXPECT_NE(bytes(run({}, context, 32, 0)->span()), base);
  // Undoes the flip so that the remote cases below start from the original key.
  local[0] ^= 1;

  // A mixed secret differs from the local-only one of the same operation.
  Bytes remote(32, 0);
  // Even all-zero remote bytes change the result once flag 1 mixes them in.
  EXPECT_NE(bytes(run(remote, context, 32, 1)->span()), base);
  Bytes remote2 = remote;
  remote2[31] = 1;
  EXPECT_NE(bytes(run(remote2, context, 32, 1)->span()),
            bytes(run(remote, context, 32, 1)->span()));
}

TEST_F(Derive, CountsFlagsAndLengths) {
  // n is the requested length, remote the number of remote bytes, flag the mixing mode, ok whether
  // derivation should succeed.
  struct Case {
    unsigned n;
    std::size_t remote;
    std::uint8_t flag;
    bool ok;
  } cases[] = {
      {1, 0, 0, true},    {64, 0, 0, true}, {0, 0, 0, false}, {65, 0, 0, false}, {8, 1, 0, false},
      {8, 8, 1, true},    {8, 7, 1, false}, {8, 9, 1, false}, {8, 0, 1, false},  {64, 64, 1, true},
      {65, 65, 1, false}, {8, 0, 2, false}, {8, 8, 2, false},
  };
  // The table works out to these rules: n must lie in 1..64; flag 0 allows no remote bytes; flag 1
  // needs exactly n of them; any other flag is refused.
  for (const auto& c : cases) {
    Bytes remote(c.remote, 0x33);
    auto out = run(remote, context, c.n, c.flag);
    EXPECT_EQ(out.has_value(), c.ok) << c.n << "/" << c.remote << "/" << int(c.flag);
    if (out) {
      EXPECT_EQ(out->size(), c.n);
    } else {
      // Every refused case reports entropy_unavailable, not invalid_request.
      EXPECT_EQ(out.error(), Code::entropy_unavailable);
    }
    // derive, which draws its own local bytes, must accept and refuse exactly the same cases.
    auto with_os = derive(remote, bytes_of(context), c.n, c.flag);
    EXPECT_EQ(with_os.has_value(), c.ok);
  }
}

TEST_F(Derive, FreshLocalBytesEachCall) {
  auto a = derive({}, bytes_of(context), 32, 0);
  auto b = derive({}, bytes_of(context), 32, 0);
  ASSERT_TRUE(a && b);
  // Both calls share context, n and flag, so only fresh local bytes can make them differ.
  EXPECT_NE(bytes(a->span()), bytes(b->span()));
}

TEST(SelectPin, Cases) {
  // Each Device has a key_text used in pins and a different id_text used in envelopes; the cases
  // rely on that difference.
  const Device a(1), b(2), c(3);
  const std::string fw1 = encode(crypto::sha256("firmware 1"));
  const std::string fw2 = encode(crypto::sha256("firmware 2"));
  auto envelope_for = [](const Device& d, const std::string& fw) {
    WireEnvelope e;
    e.device_pk_id = d.id_text;
    e.fw_digest = fw;
    return e;
  };
  auto remote = [](std::vector<config::Pin> pins) {
    return std::optional<config::Remote>(config::Remote{"", "", std::move(pins)});
  };
  std::string non_canonical_id = b.id_text;
  // The last character is replaced by the one at the same index in the other string; the case
  // using this text expects it to be refused as non-canonical.
  non_canonical_id.back() =
      "BFJNRVZdhlptx159"[std::string_view("AEIMQUYcgkosw048").find(non_canonical_id.back())];
  std::string non_canonical_fw = fw2;
  non_canonical_fw.back() =
      "BFJNRVZdhlptx159"[std::string_view("AEIMQUYcgkosw048").find(fw2.back())];

  struct Case {
    const char* name;
    std::optional<config::Remote> remote;
    WireEnvelope envelope;
    Result<Bytes32> expected;
  } cases[] = {
      {"no remote", std::nullopt, envelope_for(a, fw1),
       std::unexpected(Code::remote_not_configured)},
      {"no pins", remote({}), envelope_for(a, fw1), std::unexpected(Code::untrusted_device)},
      {"first pin", remote({{a.key_text, {fw1}}, {b.key_text, {fw2}}}), envelope_for(a, fw1),
       a.public_key},
      {"second pin", remote({{a.key_text, {fw1}}, {b.key_text, {fw1, fw2}}}), envelope_for(b, fw2),
       b.public_key},
      {"firmware only from the selected pin", remote({{a.key_text, {fw2}}, {b.key_text, {fw1}}}),
       envelope_for(b, fw2), std::unexpected(Code::unapproved_firmware_metadata)},
      {"selected pin with no firmware", remote({{b.key_text, {}}}), envelope_for(b, fw2),
       std::unexpected(Code::unapproved_firmware_metadata)},
      {"malformed first pin", remote({{a.key_text + "=", {fw2}}, {b.key_text, {fw2}}}),
       envelope_for(b, fw2), std::unexpected(Code::invalid_pin)},
      {"malformed pin after the match", remote({{b.key_text, {fw2}}, {"x", {}}}),
       envelope_for(b, fw2), b.public_key},
      {"unknown device", remote({{a.key_text, {fw1}}, {b.key_text, {fw1}}}), envelope_for(c, fw1),
       std::unexpected(Code::untrusted_device)},
      {"device named by its key, not its id", remote({{b.key_text, {fw2}}}),
       [&] {
         auto e = envelope_for(b, fw2);
         e.device_pk_id = b.key_text;
         return e;
       }(),
       std::unexpected(Code::untrusted_device)},
      {"non-canonical device id", remote({{b.key_text, {fw2}}}),
       [&] {
         auto e = envelope_for(b, fw2);
         e.device_pk_id = non_canonical_id;
         return e;
       }(),
       std::unexpected(Code::untrusted_device)},
      {"non-canonical firmware digest", remote({{b.key_text, {fw2}}}),
       envelope_for(b, non_canonical_fw), std::unexpected(Code::unapproved_firmware_metadata)},
  };
  // The cases show that pins are scanned in order and the first one whose key matches the
  // envelope's id wins. A malformed pin before that one fails with invalid_pin, one after it is
  // never looked at, and only the matched pin's firmware list is consulted.
  for (const auto& t : cases) EXPECT_EQ(select_pin(t.envelope, t.remote), t.expected) << t.name;
}

class OpenAndMix : public ::testing::Test {
 protected:
  static constexpr unsigned n = 32;
  Device device{7}, other_device{8};
  std::string context = R"(["velmorin-vault-v1","db_key",1,"op-1"])";
  // Optional so that SetUp can construct it in place from the start result; Pending is moved,
  // never assigned.
  std::optional<Pending> pending;
  WireRequest wire;

  void SetUp() override {
    auto started = Pending::start(n);
    ASSERT_TRUE(started);
    pending.emplace(std::move(started->first));
    wire = started->second;
  }

  // Builds a device seal that answers this exact request: it echoes the wire request, is sealed to
  // pk_c, and carries n bytes of 0xab.
  Seal genuine() const {
    Seal s;
    s.echo = wire;
    s.recipient = pending->pk_c();
    s.device = &device;
    s.device_pk_id = device.id_text;
    s.fw_digest = crypto::sha256("firmware");
    s.plaintext = Bytes(n, 0xab);
    return s;
  }

  Result<SecretBuffer> open(const WireEnvelope& e, const Bytes32& device_key) {
    // The context is fixed here, so every open in these tests mixes under the same operation.
    return pending->open_and_mix(e, device_key, bytes_of(context));
  }
};

TEST_F(OpenAndMix, StartMakesAConsistentRequest) {
  EXPECT_EQ(wire.version, 1);
  EXPECT_EQ(wire.n, n);
  EXPECT_EQ(wire.pk_c, encode(pending->pk_c()));
  EXPECT_EQ(wire.request_id, encode(pending->request_id()));
  // An independently built request with the same n and pk_c must give the same id, so the id
  // depends on exactly those two.
  auto request = sealed_core::Request::create(n, pending->pk_c());
  ASSERT_TRUE(request);
  EXPECT_EQ(request->request_id(), pending->request_id());
  ASSERT_EQ(PendingTestAccess::secret_key(*pending).size(), 32u);
  EXPECT_FALSE(all_zero(PendingTestAccess::secret_key(*pending)));
  // The stored secret must be the private half of pk_c.
  auto pk = crypto::x25519_public(PendingTestAccess::secret_key(*pending).first<32>());
  EXPECT_EQ(pk, pending->pk_c());
  auto second = Pending::start(n);
  ASSERT_TRUE(second);
  EXPECT_NE(second->first.pk_c(), pending->pk_c());
  // Start accepts only 1..64 bytes, the same range derive accepts.
  EXPECT_FALSE(Pending::start(0));
  EXPECT_FALSE(Pending::start(65));
}

TEST_F(OpenAndMix, GenuineEnvelopeOpensOnce) {
  const WireEnvelope envelope = genuine().make();
  // The envelope survives the wire.
  ASSERT_EQ(sealed_core::json::read_envelope(sealed_core::json::write(envelope)), envelope);
  auto out = open(envelope, device.public_key);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), n);
  EXPECT_NE(bytes(out->span()), Bytes(n, 0xab));  // mixed, never the remote bytes themselves
  EXPECT_TRUE(all_zero(PendingTestAccess::secret_key(*pending)));
  EXPECT_EQ(PendingTestAccess::secret_key(*pending).size(), 32u);
  // A Pending is good for one exchange: the wiped key no longer opens.
  auto again = open(envelope, device.public_key);
  // After a successful open the key is zero, so decryption fails and the error is authentication,
  // not a separate "already used" code.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Code::remote_authentication_failed);
}

TEST_F(OpenAndMix, EveryTamperingFails) {
  auto other = Pending::start(n);
  ASSERT_TRUE(other);
  const WireRequest other_wire = other->second;
  // Same pk_c but n + 1, so the echoed id stays consistent with the echoed n and only the change
  // of n is tested.
  auto other_n_request = sealed_core::Request::create(n + 1, pending->pk_c());
  ASSERT_TRUE(other_n_request);

  using Edit = std::function<void(Seal&)>;
  using After = std::function<void(WireEnvelope&)>;
  struct Case {
    const char* name;
    Edit edit;
    After after;
    bool use_other_device_key = false;
  } cases[] = {
      {"another request (other pk_c) echoed", [&](Seal& s) { s.echo = other_wire; }, nullptr},
      {"another n echoed",
       [&](Seal& s) {
         s.echo.n = n + 1;
         s.echo.request_id = encode(other_n_request->request_id());
         // The plaintext grows to n + 1 so that the sealed data still matches the echoed n.
         s.plaintext.push_back(0);
       },
       nullptr},
      {"another request id echoed", [&](Seal& s) { s.echo.request_id = other_wire.request_id; },
       nullptr},
      {"echoed version 2", nullptr, [](WireEnvelope& e) { e.request.version = 2; }},
      {"sealed by another device under the pinned id", [&](Seal& s) { s.device = &other_device; },
       nullptr},
      {"another device, opened with the pinned key",
       [&](Seal& s) {
         s.device = &other_device;
         s.device_pk_id = other_device.id_text;
       },
       nullptr},
      {"device key given does not match the id", nullptr, nullptr, true},
      {"base mode", [](Seal& s) { s.mode = hpke::Mode::base; }, nullptr},
      {"other info", [](Seal& s) { s.info = "velmorin-sealed-v2"; }, nullptr},
      {"firmware digest not the one sealed over",
       [](Seal& s) { s.fw_written = crypto::sha256("other firmware"); }, nullptr},
      {"device id not the one sealed over", nullptr,
       [&](WireEnvelope& e) { e.device_pk_id = other_device.id_text; }, true},
      {"sealed to another key", [&](Seal& s) { s.recipient = other->first.pk_c(); }, nullptr},
      {"other enc", nullptr, [&](WireEnvelope& e) { e.enc = other_wire.pk_c; }},
      {"short plaintext", [](Seal& s) { s.plaintext.pop_back(); }, nullptr},
      {"first ct bit flipped", nullptr,
       [](WireEnvelope& e) { e.ct[0] = e.ct[0] == 'A' ? 'Q' : 'A'; }},
      {"tag bit flipped", nullptr,
       [](WireEnvelope& e) { e.ct[e.ct.size() - 2] = e.ct[e.ct.size() - 2] == 'A' ? 'B' : 'A'; }},
  };
  for (const auto& c : cases) {
    // Each failed open wipes the key (checked below), so every case needs a fresh Pending and wire
    // request.
    SetUp();
    Seal s = genuine();
    if (c.edit) c.edit(s);
    WireEnvelope envelope = s.make();
    if (c.after) c.after(envelope);
    // Set for the two cases where the caller supplies a key that doesn't belong to the envelope's
    // device id.
    const Bytes32& key = c.use_other_device_key ? other_device.public_key : device.public_key;
    auto out = open(envelope, key);
    ASSERT_FALSE(out) << c.name;
    // Every kind of tampering gives the same code, so the error reveals nothing about which check
    // failed.
    EXPECT_EQ(out.error(), Code::remote_authentication_failed) << c.name;
    EXPECT_EQ(PendingTestAccess::secret_key(*pending).size(), 32u) << c.name;
    EXPECT_TRUE(all_zero(PendingTestAccess::secret_key(*pending))) << c.name;
  }
}

TEST_F(OpenAndMix, MovedFromPendingFails) {
  // Moving out leaves *pending without a usable key, so opening through it fails.
  Pending taken = std::move(*pending);
  auto out = open(genuine().make(), device.public_key);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), Code::remote_authentication_failed);
  // The key moved with the object and is not wiped by the move itself.
  EXPECT_FALSE(all_zero(PendingTestAccess::secret_key(taken)));
}

}  // namespace
}  // namespace velmorin::protocol
