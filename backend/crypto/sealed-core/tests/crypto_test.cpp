/*
 * Tests the crypto wrappers against published vectors for HKDF, HMAC, AES-128-CBC, X25519 and
 * SHA-256. It also checks behaviour the vectors leave open: input split into pieces must give the
 * same result as the whole, length limits must be enforced, and each failure must leave its output
 * zeroed. Tampered ChaCha20-Poly1305 input must be rejected, and base64url decoding must refuse
 * padding, the standard alphabet and bad lengths. Outputs are compared as lowercase hex strings.
 */
#include "velmorin/sealed_core/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "hex.hpp"
#include "velmorin/sealed_core/testing/aead_seal.hpp"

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
    // The input keying material is passed as a list of spans, here a single piece.
    ASSERT_TRUE(hkdf_extract(salt, {ikm}, prk));
    EXPECT_EQ(to_hex(prk), c.prk);
    // Both expected outputs are 84 hex digits, which is 42 bytes.
    std::vector<std::uint8_t> okm(42);
    ASSERT_TRUE(hkdf_expand(prk, {info}, okm));
    EXPECT_EQ(to_hex(okm), c.okm);
    // The same input given in pieces gives the same output.
    std::span<const std::uint8_t> whole(ikm);
    Bytes32 split{};
    // The 22-byte input is split into 5 and 17 bytes; the result must match the single-piece
    // result.
    ASSERT_TRUE(hkdf_extract(salt, {whole.first(5), whole.subspan(5)}, split));
    EXPECT_EQ(split, prk);
  }
}

TEST(Hkdf, ExpandLengthLimit) {
  Bytes32 prk{};
  prk.fill(7);
  // 255 * 32 = 8160 bytes is the most HKDF-SHA256 can produce (255 blocks of 32 bytes). One byte
  // more must fail, and the 0xee fill shows that the failure zeroed the whole output.
  std::vector<std::uint8_t> too_long(255 * 32 + 1, 0xee);
  EXPECT_FALSE(hkdf_expand(prk, {}, too_long));
  EXPECT_EQ(std::count(too_long.begin(), too_long.end(), 0), static_cast<long>(too_long.size()));
  std::vector<std::uint8_t> longest(255 * 32);
  // Exactly the maximum length must succeed.
  EXPECT_TRUE(hkdf_expand(prk, {}, longest));
}

// RFC 2202 (HMAC-SHA1) and RFC 4231 (HMAC-SHA256), test cases 1, 2 and 6
// (a key longer than the block, hashed first), plus an empty key, which must
// still be a key.
TEST(Hmac, Rfc2202AndRfc4231Vectors) {
  const std::string long_key_text = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key;
    std::string_view data, sha1, sha256;
  } cases[] = {
      {"case 1", std::vector<std::uint8_t>(20, 0x0b), "Hi There",
       "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2",
       {'J', 'e', 'f', 'e'},
       "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"empty key and message",
       {},
       "",
       "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 20> sha1{};
    Bytes32 sha256{};
    // The message is given as a one-piece list; the case name is printed if the assertion fails.
    ASSERT_TRUE(hmac_sha1(c.key, {bytes_of(c.data)}, sha1)) << c.name;
    ASSERT_TRUE(hmac_sha256(c.key, {bytes_of(c.data)}, sha256)) << c.name;
    EXPECT_EQ(to_hex(sha1), c.sha1) << c.name;
    EXPECT_EQ(to_hex(sha256), c.sha256) << c.name;
  }
  // Case 6: the RFCs use an 80-byte key for SHA-1 and a 131-byte key for
  // SHA-256; the message is given in two pieces.
  const auto message = bytes_of(long_key_text);
  std::array<std::uint8_t, 20> sha1{};
  Bytes32 sha256{};
  // The key is longer than the hash block, so it is hashed first. Splitting the message at 10
  // bytes also checks piecewise input.
  ASSERT_TRUE(hmac_sha1(std::vector<std::uint8_t>(80, 0xaa),
                        {message.first(10), message.subspan(10)}, sha1));
  ASSERT_TRUE(hmac_sha256(std::vector<std::uint8_t>(131, 0xaa),
                          {message.first(10), message.subspan(10)}, sha256));
  EXPECT_EQ(to_hex(sha1), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(to_hex(sha256), "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// NIST SP 800-38A appendix F.2.1 and F.2.2: four blocks each way.
TEST(Aes128Cbc, Sp80038aVectors) {
  const auto key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const auto iv = from_hex("000102030405060708090a0b0c0d0e0f");
  const auto plaintext = from_hex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string_view ciphertext_hex =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
      "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
  // Fixed-extent spans are built from the decoded vectors, which are 16 bytes each.
  const std::span<const std::uint8_t, 16> k(key.data(), 16);
  const std::span<const std::uint8_t, 16> v(iv.data(), 16);
  std::vector<std::uint8_t> ciphertext(plaintext.size());
  // The 64 bytes are four whole blocks, so no padding is added and the ciphertext has the same
  // length.
  ASSERT_TRUE(aes128_cbc_encrypt(k, v, plaintext, ciphertext));
  EXPECT_EQ(to_hex(ciphertext), ciphertext_hex);
  std::vector<std::uint8_t> back(ciphertext.size());
  ASSERT_TRUE(aes128_cbc_decrypt(k, v, ciphertext, back));
  EXPECT_EQ(back, plaintext);
}

// No padding is added or removed here: a length that is not a whole number
// of blocks, or an output of another length, fails with the output zeroed.
TEST(Aes128Cbc, PartialBlocksAndMismatchedOutputsFail) {
  // Only the first byte of the key and IV is set. Their contents do not matter because every case
  // fails on length.
  const std::array<std::uint8_t, 16> key{1};
  const std::array<std::uint8_t, 16> iv{2};
  struct Case {
    const char* name;
    std::size_t in, out;
  } cases[] = {{"15 bytes", 15, 15},
               {"17 bytes", 17, 17},
               {"output short", 32, 16},
               {"output long", 16, 32}};
  // Encryption and decryption share each input. The output is refilled with 0xee between the two
  // calls so that the second zeroing is seen too.
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> in(c.in, 0x33);
    std::vector<std::uint8_t> out(c.out, 0xee);
    EXPECT_FALSE(aes128_cbc_encrypt(key, iv, in, out)) << c.name;
    EXPECT_EQ(out, std::vector<std::uint8_t>(c.out, 0)) << c.name;
    std::fill(out.begin(), out.end(), 0xee);
    EXPECT_FALSE(aes128_cbc_decrypt(key, iv, in, out)) << c.name;
    EXPECT_EQ(out, std::vector<std::uint8_t>(c.out, 0)) << c.name;
  }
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
  // Both sides must arrive at the same shared secret.
  EXPECT_EQ(k1, k2);
}

TEST(X25519, LowOrderPeerFailsWithZeroedOutput) {
  Bytes32 scalar{};
  scalar.fill(0x11);
  Bytes32 one{};
  one[0] = 1;
  // u = 0 and u = 1 are low-order points, so each call must fail, and the 0xff fill must be
  // replaced by zeros.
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
  // The 17-byte plaintext is not a whole number of 16-byte blocks.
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
    // The sink is prefilled with 0xcc, so an all-zero result shows that a failed open wiped the
    // output.
    std::vector<std::uint8_t> sink(ct2.size(), 0xcc);
    EXPECT_FALSE(chacha20poly1305_open(key, nonce, aad2, ct2, tag2, sink));
    EXPECT_EQ(std::count(sink.begin(), sink.end(), 0), static_cast<long>(sink.size()));
  };
  auto bad_ct = ct;
  // Each case flips a single bit in the ciphertext, then in the tag, then changes one letter of
  // the associated data.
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
      {"", ""},        {"f", "Zg"},        {"fo", "Zm8"},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(bytes_of(c.bytes)), c.text);
    auto back = base64url_decode(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_TRUE(equal(*back, bytes_of(c.bytes))) << c.text;
  }
  // Rejected inputs include padding, '+' and '/', and lengths of 1 or 5 (1 mod 4), which cannot
  // hold whole bytes. A space and a non-ASCII byte are rejected too.
  for (std::string_view bad : {"Zg==", "Zm9v+", "Zm/v", "Z", "Zm9vY", "Zm 9", "Zm\x80v"}) {
    EXPECT_FALSE(base64url_decode(bad)) << bad;
  }
}

// A digest fed in pieces is the digest of the whole, wherever the pieces
// break (empty pieces, a piece ending inside a 64-byte block, pieces larger
// than one), with the FIPS 180-2 "abc" and empty-input digests as anchors.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  EXPECT_EQ(to_hex(Sha256().finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 abc;
  abc.update(bytes_of("ab"));
  abc.update({});
  abc.update(bytes_of("c"));
  EXPECT_EQ(to_hex(abc.finish()),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::vector<std::uint8_t> data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const std::span<const std::uint8_t> whole(data);
  // The steps make pieces of 55 and 65 bytes that end inside or just past a 64-byte block, pieces
  // of exactly 64, and 999 with a 1-byte tail. A step of 1000 gives the whole input in one piece.
  const std::size_t steps[] = {1, 3, 55, 64, 65, 999, 1000};
  for (const std::size_t step : steps) {
    Sha256 pieces;
    for (std::size_t at = 0; at < whole.size(); at += step) {
      // The last piece is clamped to what remains of the input.
      pieces.update(whole.subspan(at, std::min(step, whole.size() - at)));
    }
    EXPECT_EQ(pieces.finish(), sha256(whole)) << step;
  }
}

TEST(Equal, ComparesContentAndLength) {
  const auto a = bytes_of("abcd");
  EXPECT_TRUE(equal(a, bytes_of("abcd")));
  EXPECT_FALSE(equal(a, bytes_of("abce")));
  EXPECT_FALSE(equal(a, bytes_of("abc")));
  // Two empty inputs compare equal.
  EXPECT_TRUE(equal({}, {}));
}

}  // namespace
}  // namespace velmorin::crypto
