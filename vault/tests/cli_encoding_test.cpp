// Encodings of secrets (RFC 4648 test vectors) and URI percent-encoding.
#include "cli/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmorin::cli {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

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
  EXPECT_EQ(base64(std::vector<std::uint8_t>{0xfb, 0xff}).view(), "+/8=");
  EXPECT_EQ(base32(std::vector<std::uint8_t>{0xff}).view(), "74");
  EXPECT_EQ(base32(std::vector<std::uint8_t>{0x00}).view(), "AA");
  // ceil(8n / 5) characters, never '='.
  for (std::size_t n : {1U, 15U, 16U, 20U, 64U}) {
    const std::vector<std::uint8_t> input(n, 0xff);
    const auto text = base32(input);
    EXPECT_EQ(text.size(), (8 * n + 4) / 5) << n;
    EXPECT_EQ(text.view().find('='), std::string_view::npos);
    EXPECT_EQ(base64(input).size() % 4, 0U);
  }
  EXPECT_EQ(base32(std::vector<std::uint8_t>(20, 0)).size(), 32U);
  EXPECT_EQ(base32(std::vector<std::uint8_t>(16, 0)).size(), 26U);
}

TEST(CliEncoding, PercentKeepsOnlyUnreserved) {
  EXPECT_EQ(percent("Velmorin Vault"), "Velmorin%20Vault");
  EXPECT_EQ(percent("me@example.com:x"), "me%40example.com%3Ax");
  EXPECT_EQ(percent("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent("a/b?c&d=e+f%"), "a%2Fb%3Fc%26d%3De%2Bf%25");
  EXPECT_EQ(percent("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(percent(std::string("\0\x7f", 2)), "%00%7F");
}

}  // namespace
}  // namespace velmorin::cli
