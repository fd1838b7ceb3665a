#include "velmorin/sealed_core/crypto.hpp"

#include <gtest/gtest.h>

#include "hex.hpp"

namespace velmorin::crypto {
namespace {

using test::from_hex;
using test::hex32;

// RFC 5869 appendix A, test cases 1 (with salt and info) and 3 (empty salt
// and info, which exercises the zero-salt rule).
TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    std::string_view ikm, salt, info, prk, okm;
  } cases[] = {
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "",
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto ikm = from_hex(c.ikm);
    auto salt = from_hex(c.salt);
    auto info = from_hex(c.info);
    Bytes32 prk{};
    ASSERT_TRUE(hkdf_extract(salt, {ikm}, prk));
    EXPECT_EQ(to_hex(prk), c.prk);
    std::vector<std::uint8_t> okm(42);
    ASSERT_TRUE(hkdf_expand(prk, {info}, okm));
    EXPECT_EQ(to_hex(okm), c.okm);
    // The same input given in pieces gives the same output.
    std::span<const std::uint8_t> whole(ikm);
    Bytes32 split{};
    ASSERT_TRUE(hkdf_extract(salt, {whole.first(5), whole.subspan(5)}, split));
    EXPECT_EQ(split, prk);
  }
}

TEST(Hkdf, ExpandLengthLimit) {
  Bytes32 prk{};
  prk.fill(7);
  std::vector<std::uint8_t> too_long(255 * 32 + 1, 0xee);
  EXPECT_FALSE(hkdf_expand(prk, {}, too_long));
  EXPECT_EQ(std::count(too_long.begin(), too_long.end(), 0), static_cast<long>(too_long.size()));
  std::vector<std::uint8_t> longest(255 * 32);
  EXPECT_TRUE(hkdf_expand(prk, {}, longest));
}

// RFC 7748 section 6.1.
TEST(X25519, Rfc7748Vector) {
  Bytes32 alice = hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes32 bob = hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = x25519_public(alice);
  auto bob_pub = x25519_public(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(to_hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(to_hex(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  Bytes32 k1{}, k2{};
  ASSERT_TRUE(x25519(alice, *bob_pub, k1));
  ASSERT_TRUE(x25519(bob, *alice_pub, k2));
  EXPECT_EQ(to_hex(k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(k1, k2);
}

TEST(X25519, LowOrderPeerFailsWithZeroedOutput) {
  Bytes32 scalar{};
  scalar.fill(0x11);
  Bytes32 one{};
  one[0] = 1;
  for (const Bytes32& peer : {Bytes32{}, one}) {
    Bytes32 out{};
    out.fill(0xff);
    EXPECT_FALSE(x25519(scalar, peer, out));
    EXPECT_EQ(out, Bytes32{});
  }
}

TEST(ChaCha20Poly1305, SealOpenAndTamper) {
  Bytes32 key{};
  key.fill(0x42);
  std::array<std::uint8_t, 12> nonce{};
  nonce[11] = 1;
  const auto aad = bytes_of("header");
  const auto pt = bytes_of("seventeen bytes!!");
  std::vector<std::uint8_t> ct(pt.size());
  std::array<std::uint8_t, 16> tag{};
  ASSERT_TRUE(chacha20poly1305_seal(key, nonce, aad, pt, ct, tag));

  std::vector<std::uint8_t> out(ct.size());
  ASSERT_TRUE(chacha20poly1305_open(key, nonce, aad, ct, tag, out));
  EXPECT_TRUE(equal(out, pt));

  // Any changed bit of the ciphertext, tag or associated data fails, and
  // nothing of the unauthenticated plaintext is left behind.
  auto expect_rejected = [&](auto ct2, auto tag2, std::span<const std::uint8_t> aad2) {
    std::vector<std::uint8_t> sink(ct2.size(), 0xcc);
    EXPECT_FALSE(chacha20poly1305_open(key, nonce, aad2, ct2, tag2, sink));
    EXPECT_EQ(std::count(sink.begin(), sink.end(), 0), static_cast<long>(sink.size()));
  };
  auto bad_ct = ct;
  bad_ct[3] ^= 0x01;
  expect_rejected(bad_ct, tag, aad);
  auto bad_tag = tag;
  bad_tag[15] ^= 0x80;
  expect_rejected(ct, bad_tag, aad);
  expect_rejected(ct, tag, bytes_of("headeR"));
}

TEST(Base64url, EncodeDecode) {
  struct Case {
    std::string_view bytes, text;
  } cases[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"},
      {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(bytes_of(c.bytes)), c.text);
    auto back = base64url_decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_TRUE(equal(*back, bytes_of(c.bytes))) << c.text;
  }
  for (std::string_view bad : {"Zg==", "Zm9v+", "Zm/v", "Z", "Zm9vY", "Zm 9", "Zm\x80v"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

TEST(Equal, ComparesContentAndLength) {
  const auto a = bytes_of("abcd");
  EXPECT_TRUE(equal(a, bytes_of("abcd")));
  EXPECT_FALSE(equal(a, bytes_of("abce")));
  EXPECT_FALSE(equal(a, bytes_of("abc")));
  EXPECT_TRUE(equal({}, {}));
}

}  // namespace
}  // namespace velmorin::crypto
