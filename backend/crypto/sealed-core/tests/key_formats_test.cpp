#include "velmorin/sealed_core/key_formats.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "hex.hpp"
#include "velmorin/sealed_core/crypto.hpp"

namespace velmorin::key_formats {
namespace {

using test::from_hex;
using test::hex32;

std::string text(const SecretBuffer& buffer) { return std::string(buffer.view()); }

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// RFC 8032 section 7.1, tests 1 to 3: the public key of each secret key.
TEST(Ed25519Public, Rfc8032Vectors) {
  struct Case {
    std::string_view seed, public_key;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
  };
  for (const auto& c : cases) {
    const auto seed = hex32(c.seed);
    const auto derived = crypto::ed25519_public(seed);
    ASSERT_TRUE(derived);
    EXPECT_EQ(crypto::to_hex(*derived), c.public_key);
  }
}

// RFC 7748 section 6.1: Alice's and Bob's key pairs; unclamped bits of the
// scalar change nothing, since X25519 clamps.
TEST(X25519Public, Rfc7748VectorsAndClamping) {
  auto alice = hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(crypto::to_hex(*crypto::x25519_public(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const auto bob = hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(crypto::to_hex(*crypto::x25519_public(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  alice[0] ^= 0x07;   // the low three bits, cleared by clamping
  alice[31] ^= 0x80;  // the top bit, cleared by clamping
  EXPECT_EQ(crypto::to_hex(*crypto::x25519_public(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text(base64(crypto::bytes_of(in))), out) << in;
  // WireGuard's form of RFC 7748's Alice public key, as `wg pubkey` prints it.
  EXPECT_EQ(text(base64(hex32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"))),
            "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
}

// A key pair made by `ssh-keygen -t ed25519 -N '' -C vector-key`: the
// public line and the private key file, byte for byte, from its seed and
// the check value it chose.
constexpr std::string_view ssh_seed =
    "fbd331e5f910346cfa48a4dd844f702473855f7da0997d876b2d5e741b0ed021";
constexpr std::string_view ssh_public =
    "0dda606ec0643aa57f0d665342f8b40ea29b2eb990190e8bf45ee473d9399b4a";
constexpr std::uint32_t ssh_check = 0xb7d0694b;
constexpr std::string_view ssh_line =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA3aYG7AZDqlfw1mU0L4tA6imy65kBkOi/Re5HPZOZtK vector-key";
constexpr std::string_view ssh_private_file =
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
    "QyNTUxOQAAACAN2mBuwGQ6pX8NZlNC+LQOopsuuZAZDov0XuRz2TmbSgAAAJC30GlLt9Bp\n"
    "SwAAAAtzc2gtZWQyNTUxOQAAACAN2mBuwGQ6pX8NZlNC+LQOopsuuZAZDov0XuRz2TmbSg\n"
    "AAAED70zHl+RA0bPpIpN2ET3Akc4VffaCZfYdrLV50Gw7QIQ3aYG7AZDqlfw1mU0L4tA6i\n"
    "my65kBkOi/Re5HPZOZtKAAAACnZlY3Rvci1rZXkBAgM=\n"
    "-----END OPENSSH PRIVATE KEY-----\n";

TEST(OpenSsh, KeyMadeBySshKeygen) {
  const auto seed = hex32(ssh_seed);
  const auto public_key = crypto::ed25519_public(seed);
  ASSERT_TRUE(public_key);
  EXPECT_EQ(crypto::to_hex(*public_key), ssh_public);
  EXPECT_EQ(openssh_ed25519_line(*public_key, "vector-key"), ssh_line);
  EXPECT_EQ(text(openssh_ed25519_private_key(seed, *public_key, "vector-key", ssh_check)),
            ssh_private_file);
}

// RFC 8709 section 4: string "ssh-ed25519", string key; RFC 8032's first
// public key.
TEST(OpenSsh, BlobLayoutAndLineWithoutComment) {
  const auto key = hex32("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(crypto::to_hex(openssh_ed25519_blob(key)),
            "0000000b7373682d65643235353139"
            "00000020d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string line = openssh_ed25519_line(key, "");
  EXPECT_EQ(line,
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAINdamAGCsQq31Uv+08lkBzoO4XLz2qYjJa8CGmj3B1Ea");
}

// Every comment length from 0 to 8 (each remainder of the padding to 8):
// body lines of 70 characters but the last, and a body as long as the
// structure padded to whole blocks. The bytes themselves are held to
// ssh-keygen's file above and, for every length, read back by ssh-keygen in
// the end-to-end test.
TEST(OpenSsh, PrivateFileLinesAreSeventyWide) {
  const auto seed = hex32(ssh_seed);
  const auto key = *crypto::ed25519_public(seed);
  for (std::size_t n = 0; n <= 8; ++n) {
    const std::string file = text(openssh_ed25519_private_key(seed, key, std::string(n, 'c'), 1));
    ASSERT_TRUE(file.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << n;
    ASSERT_TRUE(file.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n")) << n;
    std::size_t start = file.find('\n') + 1;
    const std::size_t end = file.rfind("-----END");
    std::size_t body = 0;
    while (start < end) {
      const std::size_t stop = file.find('\n', start);
      const std::size_t width = stop - start;
      body += width;
      if (stop + 1 < end) {
        EXPECT_EQ(width, 70U) << n;
      } else {
        EXPECT_LE(width, 70U) << n;
      }
      start = stop + 1;
    }
    // 4 check bytes twice, the type, key, 64-byte secret and comment
    // strings, then padding to 8: the structure around it is fixed.
    const std::size_t section = 8 + (4 + 11) + (4 + 32) + (4 + 64) + (4 + n);
    const std::size_t padded = (section + 7) / 8 * 8;
    const std::size_t whole = 15 + (4 + 4) + (4 + 4) + 4 + 4 + (4 + 51) + (4 + padded);
    EXPECT_EQ(body, (whole + 2) / 3 * 4) << n;
  }
}

// BIP 173's valid Bech32 strings, re-encoded from their parts: the values
// are the characters after the last '1', less the six of the checksum.
TEST(Bech32, Bip173ValidStrings) {
  const std::string_view alphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  const std::string_view cases[] = {
      "A12UEL5L",
      "a12uel5l",
      "an83characterlonghumanreadablepartthatcontainsthenumber1andtheexcludedcharactersbio1tt5tgs",
      "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw",
      "11qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqc8247j",
      "split1checkupstagehandshakeupstreamerranterredcaperred2y9e3w",
      "?1ezyfcl",
  };
  for (std::string_view valid : cases) {
    const std::string s = lower(std::string(valid));
    const std::size_t one = s.rfind('1');
    std::vector<std::uint8_t> values;
    for (char c : s.substr(one + 1, s.size() - one - 1 - 6)) {
      values.push_back(static_cast<std::uint8_t>(alphabet.find(c)));
    }
    const auto encoded = bech32(s.substr(0, one), values);
    ASSERT_TRUE(encoded) << valid;
    EXPECT_EQ(text(*encoded), s);
  }
}

// BIP 173's segwit example: witness version 0, then the 20-byte program
// regrouped into 5-bit values.
TEST(Bech32, Bip173SegwitAddressFromBytes) {
  std::vector<std::uint8_t> values{0};
  const SecretBuffer program =
      five_bit_groups(from_hex("751e76e8199196d454941c45d1b3a323f1433bd6"));
  values.insert(values.end(), program.data(), program.data() + program.size());
  EXPECT_EQ(text(*bech32("bc", values)), "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4");
}

TEST(Bech32, RefusesWhatNoEncodingHas) {
  const std::uint8_t too_big[] = {1, 32};
  EXPECT_FALSE(bech32("a", too_big));
  EXPECT_FALSE(bech32("", {}));
  EXPECT_FALSE(bech32("Age", {}));  // mixed case is not one string
  EXPECT_FALSE(bech32("a b", {}));  // a space is outside '!'..'~'
  EXPECT_FALSE(bech32("a\x7f", {}));
}

TEST(FiveBitGroups, PadsTheLastGroupWithZeroBits) {
  EXPECT_EQ(crypto::to_hex(five_bit_groups(from_hex("ff")).span()), "1f1c");
  EXPECT_EQ(crypto::to_hex(five_bit_groups(from_hex("0000000000")).span()), "0000000000000000");
  EXPECT_EQ(five_bit_groups(std::vector<std::uint8_t>(32)).size(), 52U);
}

// A key pair made by `age-keygen`: its identity read back into the 32-byte
// scalar, and the recipient it printed for it.
TEST(Age, KeyMadeByAgeKeygen) {
  const auto scalar = hex32("beafa9663e1d74b9f57b6e0222438942980ce0c263c52702484ce7305a09798d");
  EXPECT_EQ(text(age_identity(scalar)),
            "AGE-SECRET-KEY-1H6H6JE37R46TNATMDCPZYSUFG2VQECXZV0ZJWQJGFNNNQKSF0XXSW8T840");
  const auto public_key = crypto::x25519_public(scalar);
  ASSERT_TRUE(public_key);
  EXPECT_EQ(age_recipient(*public_key),
            "age1ta98rwemsfkqdm66trf92zqfepxj3f9cns8p6q9np50p9v60659q5lnsdc");
}

}  // namespace
}  // namespace velmorin::key_formats
