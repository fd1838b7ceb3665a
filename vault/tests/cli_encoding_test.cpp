// Encodings of secrets (RFC 4648 test vectors) and URI percent-encoding.
#include "cli/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorin::cli {
namespace {

// Copies each character of the text into a byte vector, so literals with escaped high bytes become
// byte values, and the empty literal gives an empty input.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Each input is checked against all three encoders: hex is lowercase, base64 keeps its '='
// padding, and base32 ends at its last real character.
TEST(CliEncoding, Rfc4648Vectors) {
  struct Case {
    const char* input;
    const char* base64;
    const char* base32;
    const char* hex;
  };
  // RFC 4648 section 10, base32 without its padding.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"f", "Zg==", "MY", "66"},
      {"fo", "Zm8=", "MZXQ", "666f"},
      {"foo", "Zm9v", "MZXW6", "666f6f"},
      {"foob", "Zm9vYg==", "MZXW6YQ", "666f6f62"},
      {"fooba", "Zm9vYmE=", "MZXW6YTB", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "MZXW6YTBOI", "666f6f626172"},
  };
  for (const auto& c : cases) {
    const auto input = bytes_of(c.input);
    EXPECT_EQ(base64(input).view(), c.base64) << c.input;
    EXPECT_EQ(base32(input).view(), c.base32) << c.input;
    EXPECT_EQ(hex(input).view(), c.hex) << c.input;
  }
}

TEST(CliEncoding, AllByteValuesAndLengths) {
  const std::vector<std::uint8_t> edges = {0x00, 0xff, 0x0f, 0xf0, 0xa5};
  EXPECT_EQ(hex(edges).view(), "00ff0ff0a5");
  // 0xfb 0xff is 11111011 11111111, which splits into groups 111110, 111111 and 1111 padded to
  // 111100, that is 62, 63 and 60. They come out as '+', '/' and '8', plus one '=', so this is the
  // standard alphabet and not the URL-safe one.
  EXPECT_EQ(base64(std::vector<std::uint8_t>{0xfb, 0xff}).view(), "+/8=");
  // 0xff gives 11111 = 31, shown as '7', then 111 padded to 11100 = 28, shown as '4'; a zero byte
  // gives two 'A's.
  EXPECT_EQ(base32(std::vector<std::uint8_t>{0xff}).view(), "74");
  EXPECT_EQ(base32(std::vector<std::uint8_t>{0x00}).view(), "AA");
  // ceil(8n / 5) characters, never '='.
  for (std::size_t n : {1U, 15U, 16U, 20U, 64U}) {
    const std::vector<std::uint8_t> input(n, 0xff);
    const auto text = base32(input);
    // Integer division by 5 of 8n + 4 is the ceiling: n = 1 gives 12 / 5 = 2, n = 16 gives 132 / 5
    // = 26, and n = 20 gives 164 / 5 = 32, the sizes checked below.
    EXPECT_EQ(text.size(), (8 * n + 4) / 5) << n;
    EXPECT_EQ(text.view().find('='), std::string_view::npos);
    // Base64 pads every output to whole groups of four characters.
    EXPECT_EQ(base64(input).size() % 4, 0U);
  }
  EXPECT_EQ(base32(std::vector<std::uint8_t>(20, 0)).size(), 32U);
  EXPECT_EQ(base32(std::vector<std::uint8_t>(16, 0)).size(), 26U);
}

// What the three encoders write, the decoders read back, for every length
// of a few bytes to the longest value `add` takes and every byte value.
TEST(CliDecoding, ReadsBackWhatTheEncodersWrite) {
  // The bytes run from 255 down to 0, so each length-n prefix is distinct and the full buffer
  // holds every byte value once.
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(255 - i);
  // n steps by one through 0..23, then by 29: 24, 53, 82, 111, 140, 169, 198, 227, 256, so the
  // full 256-byte buffer is the last case.
  for (std::size_t n = 0; n <= all.size(); n += n < 24 ? 1 : 29) {
    const std::span<const std::uint8_t> input(all.data(), n);
    SCOPED_TRACE(n);
    const auto via_hex = from_hex(hex(input).span());
    const auto via_base64 = from_base64(base64(input).span());
    const auto via_base32 = from_base32(base32(input).span());
    // The assertion ends the iteration on a refused decode, before any of the three results is
    // dereferenced.
    ASSERT_TRUE(via_hex && via_base64 && via_base32);
    EXPECT_TRUE(via_hex->size() == n && via_hex->equals(input));
    EXPECT_TRUE(via_base64->size() == n && via_base64->equals(input));
    EXPECT_TRUE(via_base32->size() == n && via_base32->equals(input));
  }
}

// The forms the owner may type: either letter case for hex and base32, and
// for base32 the spaces and the padding of seeds written out.
TEST(CliDecoding, AcceptedAndRefusedForms) {
  using Decoder = std::optional<SecretBuffer> (*)(std::span<const std::uint8_t>);
  // A decoder function pointer per row lets one table cover hex, base64 and base32.
  struct Case {
    Decoder decode;
    const char* text;
    std::optional<std::string> bytes;  // nullopt: refused
  };
  const std::string hello = "Hello!\xde\xad\xbe\xef";
  // Base64 needs padding to a full group of four and refuses newlines and '-' or '_'. Base32 takes
  // either case and spaces anywhere. Its padding is either absent or fills the group of eight.
  // Lengths of 1, 3 or 6 characters in the last group, '=' inside the text, the digits 0 and 1,
  // and tabs are refused.
  const std::vector<Case> cases = {
      {from_hex, "48656c6c6f21deadbeef", hello},
      {from_hex, "48656C6C6F21DEADBEEF", hello},
      {from_hex, "48656c6C6f21DeAdBeEf", hello},
      {from_hex, "", std::string()},
      {from_hex, "486", std::nullopt},
      {from_hex, "48 65", std::nullopt},
      {from_hex, "0x48", std::nullopt},
      {from_hex, "4g", std::nullopt},
      {from_base64, "Zm9vYg==", "foob"},
      {from_base64, "Zm9vYmE=", "fooba"},
      {from_base64, "+/8=", "\xfb\xff"},
      {from_base64, "Zm9vYg", std::nullopt},
      {from_base64, "Zm9vYg=", std::nullopt},
      {from_base64, "Zm9v\nYg==", std::nullopt},
      {from_base64, "Zg=a", std::nullopt},
      {from_base64, "Z===", std::nullopt},
      {from_base64, "-_8=", std::nullopt},
      {from_base32, "JBSWY3DPEHPK3PXP", "Hello!\xde\xad\xbe\xef"},
      {from_base32, "jbswy3dpehpk3pxp", "Hello!\xde\xad\xbe\xef"},
      {from_base32, "JBSW Y3DP EHPK 3PXP", "Hello!\xde\xad\xbe\xef"},
      {from_base32, " jbsw y3dp  ehpk 3pxp ", "Hello!\xde\xad\xbe\xef"},
      {from_base32, "MZXW6YQ", "foob"},
      {from_base32, "MZXW6YQ=", "foob"},
      {from_base32, "MY======", "f"},
      {from_base32, "my", "f"},
      {from_base32, "MY=", std::nullopt},
      {from_base32, "MZXW6YQ==", std::nullopt},
      {from_base32, "M", std::nullopt},
      {from_base32, "MZX", std::nullopt},
      {from_base32, "MZXW6Y", std::nullopt},
      {from_base32, "MZ=XW6YQ", std::nullopt},
      {from_base32, "MZXW1", std::nullopt},
      {from_base32, "JBSW\tY3DP", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = c.decode(bytes_of(c.text));
    // Acceptance must match first; the bytes are compared only for accepted text.
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value());
    if (decoded) {
      EXPECT_EQ(decoded->view(), *c.bytes);
    }
  }
}

// Every byte except ASCII letters, digits and "-._~" becomes '%' plus two uppercase hex digits,
// including each byte of a multi-byte sequence.
TEST(CliEncoding, PercentKeepsOnlyUnreserved) {
  EXPECT_EQ(percent("Velmorin Vault"), "Velmorin%20Vault");
  EXPECT_EQ(percent("me@example.com:x"), "me%40example.com%3Ax");
  EXPECT_EQ(percent("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent("a/b?c&d=e+f%"), "a%2Fb%3Fc%26d%3De%2Bf%25");
  EXPECT_EQ(percent("\xc3\xa9"), "%C3%A9");
  // The explicit length keeps the leading NUL in the string instead of ending the literal there.
  EXPECT_EQ(percent(std::string("\0\x7f", 2)), "%00%7F");
}

}  // namespace
}  // namespace velmorin::cli
