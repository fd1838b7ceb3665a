#include "velmorin/sealed_core/dh_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "hex.hpp"

namespace velmorin::crypto::dh_session {
namespace {

using test::from_hex;
using Bytes = std::vector<std::uint8_t>;

bool same(const SecretBuffer& a, const SecretBuffer& b) { return a.equals(b.span()); }

TEST(DhSession, PrimeIsTheSecondOakleyGroup) {
  // RFC 2409 section 6.2.
  EXPECT_EQ(
      prime(),
      from_hex("ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22"
               "514a08798e3404ddef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6"
               "f44c42e9a637ed6b0bff5cb6f406b7edee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381"
               "ffffffffffffffff"));
}

// The HKDF itself is crypto::hkdf_*, whose RFC 5869 vectors (appendix A.3 is
// this session's no-salt, no-info case) are in crypto_test.cpp.
TEST(DhSession, SessionKeyIsHkdfOfTheSecretPaddedToThePrimeLength) {
  // A shared secret with leading zero bytes must give the key of its
  // 128-byte form, not of its shortest form. The expected key was computed
  // with an independent HKDF-SHA256: 126 zero bytes, 01 02; no salt, no info.
  const Bytes expected = from_hex("a76099fb7d7b522ac50780b585a10680");
  Bytes padded(prime_size, 0);
  padded[126] = 0x01;
  padded[127] = 0x02;
  auto from_short = session_key(Bytes{0x01, 0x02});
  auto from_full = session_key(padded);
  ASSERT_TRUE(from_short && from_full);
  EXPECT_EQ(from_short->size(), key_size);
  EXPECT_TRUE(from_short->equals(expected));
  EXPECT_TRUE(from_full->equals(expected));
  EXPECT_FALSE(session_key(Bytes(prime_size + 1, 1)));
}

TEST(DhSession, BothSidesAgreeWhateverTheLengthOfThePeerValue) {
  auto ours = KeyPair::generate();
  auto theirs = KeyPair::generate();
  ASSERT_TRUE(ours && theirs);
  ASSERT_EQ(ours->public_key().size(), prime_size);
  EXPECT_NE(ours->public_key(), theirs->public_key());

  auto a = ours->agree(theirs->public_key());
  auto b = theirs->agree(ours->public_key());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), key_size);
  EXPECT_TRUE(same(*a, *b));

  // The service may send its value without leading zeros, or with more.
  Bytes stripped = theirs->public_key();
  while (!stripped.empty() && stripped.front() == 0) stripped.erase(stripped.begin());
  Bytes widened(3, 0);
  widened.insert(widened.end(), stripped.begin(), stripped.end());
  auto from_stripped = ours->agree(stripped);
  auto from_widened = ours->agree(widened);
  ASSERT_TRUE(from_stripped && from_widened);
  EXPECT_TRUE(same(*from_stripped, *a));
  EXPECT_TRUE(same(*from_widened, *a));
}

TEST(DhSession, RejectsPeerValuesOutsideTheGroup) {
  auto ours = KeyPair::generate();
  ASSERT_TRUE(ours);
  Bytes p = prime();
  Bytes p_minus_1 = p;
  p_minus_1.back() -= 1;
  Bytes p_plus_1 = p;
  for (auto it = p_plus_1.rbegin(); it != p_plus_1.rend() && ++*it == 0; ++it) {
  }
  Bytes one_padded(prime_size, 0);
  one_padded.back() = 1;
  const struct {
    const char* name;
    Bytes peer;
  } cases[] = {
      {"empty", {}},
      {"zero", {0}},
      {"one", {1}},
      {"one, padded", one_padded},
      {"p-1", p_minus_1},
      {"p", p},
      {"p+1", p_plus_1},
      {"all ones", Bytes(prime_size, 0xff)},
      {"too long", Bytes(257, 0x01)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ours->agree(c.peer)) << c.name;
  }
  EXPECT_TRUE(ours->agree(Bytes{2})) << "2 is the smallest acceptable value";
}

TEST(DhSession, PaddingAlwaysAddsOneToSixteenBytes) {
  for (std::size_t size = 0; size <= 33; ++size) {
    SecretBuffer data(size);
    for (std::size_t i = 0; i < size; ++i) data.at(i) = static_cast<std::uint8_t>(i);
    pkcs7_pad(data);
    ASSERT_EQ(data.size() % block_size, 0u) << size;
    ASSERT_EQ(data.size(), (size / 16 + 1) * 16) << size;
    ASSERT_TRUE(pkcs7_unpad(data)) << size;
    ASSERT_EQ(data.size(), size);
    for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(data.at(i), i);
  }
}

TEST(DhSession, UnpadRejectsMalformedPadding) {
  auto block = [](std::uint8_t fill, std::initializer_list<std::uint8_t> tail) {
    Bytes b(16, fill);
    std::copy(tail.begin(), tail.end(), b.end() - static_cast<std::ptrdiff_t>(tail.size()));
    return b;
  };
  Bytes thirty_two_of_seventeen(32, 17);
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"not a block multiple", Bytes(15, 1)},
      {"zero count", block(7, {0})},
      {"count above a block", thirty_two_of_seventeen},
      {"pad bytes disagree", block(7, {3, 2, 3})},
      {"pad byte missing", block(7, {4, 4, 4})},
  };
  for (const auto& c : cases) {
    auto data = SecretBuffer::copy_of(c.data);
    EXPECT_FALSE(pkcs7_unpad(data)) << c.name;
    EXPECT_TRUE(data.equals(c.data)) << c.name << ": left untouched";
  }
}

TEST(DhSession, CbcMatchesSp80038aAndRoundTrips) {
  // NIST SP 800-38A F.2.1, first block; our padding adds a second block.
  const Bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plaintext = from_hex("6bc1bee22e409f96e93d7e117393172a");
  auto ciphertext = encrypt(key, iv, plaintext);
  ASSERT_TRUE(ciphertext);
  ASSERT_EQ(ciphertext->size(), 32u);
  EXPECT_EQ(Bytes(ciphertext->begin(), ciphertext->begin() + 16),
            from_hex("7649abac8119b246cee98e9b12e9197d"));
  auto back = decrypt(key, iv, *ciphertext);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->equals(plaintext));

  for (std::size_t size = 0; size <= 64; ++size) {
    const Bytes message(size, static_cast<std::uint8_t>(size));
    auto sealed = encrypt(key, iv, message);
    ASSERT_TRUE(sealed);
    auto opened = decrypt(key, iv, *sealed);
    ASSERT_TRUE(opened) << size;
    EXPECT_TRUE(opened->equals(message)) << size;
  }
}

TEST(DhSession, DecryptRejectsWrongSizes) {
  const Bytes key(16, 1);
  const Bytes iv(16, 2);
  auto sealed = encrypt(key, iv, Bytes{1, 2, 3});
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(decrypt(Bytes(15, 1), iv, *sealed));
  EXPECT_FALSE(decrypt(key, Bytes(), *sealed));
  EXPECT_FALSE(decrypt(key, Bytes(17, 2), *sealed));
  EXPECT_FALSE(decrypt(key, iv, Bytes()));
  Bytes longer = *sealed;
  longer.push_back(0);
  EXPECT_FALSE(decrypt(key, iv, longer));
  EXPECT_FALSE(encrypt(Bytes(32, 1), iv, Bytes{1}));
}

}  // namespace
}  // namespace velmorin::crypto::dh_session
