/*
 * Tests Request::create, the request_id it derives, key_id and the 130-byte aad layout. create
 * must refuse a count outside 1..64 and each listed low-order or unreduced key with
 * invalid_request. RequestTestAccess lets a test copy a good Request and corrupt one private field
 * at a time, so each rejection by aad is tied to a single altered value.
 */
#include "velmorin/sealed_core/request.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"
#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::sealed_core {

// Reaches into a Request to make the inconsistent values that create() never
// makes.
class RequestTestAccess {
 public:
  // Returns a mutable reference into the private field, so a test can change a copy after create
  // has checked it.
  static Bytes32& request_id(Request& r) { return r.request_id_; }
  static Bytes32& pk_c(Request& r) { return r.pk_c_; }
  static std::uint8_t& n(Request& r) { return r.n_; }
};

namespace {

// The little-endian u-coordinate 9 with every other byte zero; create must accept it as a key.
Bytes32 base_point() {
  Bytes32 p{};
  p[0] = 9;
  return p;
}

// Uses a fixed secret of 32 bytes of 0x5c, so every call yields the same public key; the
// dereference relies on x25519_public succeeding for it.
Bytes32 some_public_key() {
  Bytes32 sk{};
  sk.fill(0x5c);
  return *crypto::x25519_public(sk);
}

TEST(RequestCreate, ChecksCountAndKey) {
  Bytes32 u1{};
  u1[0] = 1;
  // u = p - 1 (order 2) and u = p (an unreduced spelling of 0).
  Bytes32 p_minus_1 =
      test::hex32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  Bytes32 p = test::hex32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // A point of order 8 on the curve (RFC 7748 implementations' standard list).
  Bytes32 order8 = test::hex32("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");
  // Counts sit on both sides of the 1..64 range, and keys include the all-zero key and small-order
  // or unreduced values create must refuse.
  struct Case {
    const char* name;
    unsigned n;
    Bytes32 pk;
    bool ok;
  } cases[] = {
      {"n=0", 0, some_public_key(), false},
      {"n=1", 1, some_public_key(), true},
      {"n=64", 64, some_public_key(), true},
      {"n=65", 65, some_public_key(), false},
      {"n=256", 256, some_public_key(), false},
      {"zero key", 32, Bytes32{}, false},
      {"u=1", 32, u1, false},
      {"u=p-1", 32, p_minus_1, false},
      {"u=p", 32, p, false},
      {"order 8", 32, order8, false},
      {"base point", 32, base_point(), true},
  };
  for (const auto& c : cases) {
    auto r = Request::create(c.n, c.pk);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // On success the stored count and key must equal the inputs; on failure invalid_request is the
    // only error expected.
    if (r) {
      EXPECT_EQ(r->n(), c.n) << c.name;
      EXPECT_EQ(r->pk_c(), c.pk) << c.name;
    } else {
      EXPECT_EQ(r.error(), RequestFailure::invalid_request) << c.name;
    }
  }
}

TEST(RequestCreate, RequestIdBindsCountAndKey) {
  // Known answer: SHA-256("velmorin-sealed-request-v1" || 0x00 || 32 || base point).
  auto r = Request::create(32, base_point());
  ASSERT_TRUE(r);
  EXPECT_EQ(crypto::to_hex(r->request_id()),
            "e1da5ffad11876b03045f1aea2b5576d3e96f117bf0d0de4070a16deacd2633e");

  // Creating the same pair twice must give the same id, while changing only the count or only the
  // key must change it.
  auto again = Request::create(32, base_point());
  auto other_n = Request::create(33, base_point());
  auto other_key = Request::create(32, some_public_key());
  ASSERT_TRUE(again && other_n && other_key);
  EXPECT_EQ(again->request_id(), r->request_id());
  EXPECT_NE(other_n->request_id(), r->request_id());
  EXPECT_NE(other_key->request_id(), r->request_id());
}

TEST(KeyId, IsPlainDigestOfTheKey) {
  Bytes32 pk = some_public_key();
  EXPECT_EQ(key_id(pk), crypto::sha256(pk));
}

// Expected layout, 1+1+32+32+64 = 130 bytes: 0x01 at offset 0, the count at 1, pk_c at 2..33,
// request_id at 34..65 and the device bytes at 66..129.
TEST(RequestAad, Layout) {
  auto r = Request::create(17, some_public_key());
  ASSERT_TRUE(r);
  std::array<std::uint8_t, 64> device{};
  // Distinct bytes 0x80..0xBF make a device field copied to the wrong offset or in the wrong order
  // show up.
  for (std::size_t i = 0; i < device.size(); ++i) device[i] = static_cast<std::uint8_t>(0x80 + i);
  auto aad = r->aad(device);
  ASSERT_TRUE(aad);
  ASSERT_EQ(aad->size(), 130u);
  EXPECT_EQ((*aad)[0], 0x01);
  EXPECT_EQ((*aad)[1], 17);
  EXPECT_TRUE(std::equal(r->pk_c().begin(), r->pk_c().end(), aad->begin() + 2));
  EXPECT_TRUE(std::equal(r->request_id().begin(), r->request_id().end(), aad->begin() + 34));
  EXPECT_TRUE(std::equal(device.begin(), device.end(), aad->begin() + 66));
}

TEST(RequestAad, RejectsInconsistentRequest) {
  std::array<std::uint8_t, 64> device{};
  auto base = Request::create(8, some_public_key());
  ASSERT_TRUE(base);

  Request flipped_id = *base;
  RequestTestAccess::request_id(flipped_id)[31] ^= 0x01;
  Request other_n = *base;
  // 9 is itself a count create accepts, so here only the mismatch with the stored request_id can
  // cause the rejection.
  RequestTestAccess::n(other_n) = 9;
  Request zero_n = *base;
  RequestTestAccess::n(zero_n) = 0;
  Request low_order_key = *base;
  RequestTestAccess::pk_c(low_order_key) = Bytes32{};

  for (const Request* r : {&flipped_id, &other_n, &zero_n, &low_order_key}) {
    auto aad = r->aad(device);
    ASSERT_FALSE(aad);
    EXPECT_EQ(aad.error(), RequestFailure::invalid_request);
  }
}

}  // namespace
}  // namespace velmorin::sealed_core
