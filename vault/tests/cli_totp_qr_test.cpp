// The TOTP QR pieces: the otpauth URI, the grouped key, the half-block
// drawing of a module matrix, and a real encode checked by an independent
// decoder.
#include "cli/totp_qr.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cli/encoding.hpp"
#include "qr_image.hpp"
#include "velmorin/test_support/temp_dir.hpp"

namespace velmorin::cli {
namespace {

constexpr std::string_view upper = "\u2580";
constexpr std::string_view lower = "\u2584";
constexpr std::string_view full = "\u2588";

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(CliTotpQr, BuildsTheUri) {
  EXPECT_EQ(
      otpauth_uri("Velmorin Vault", "me@example.com x", "ABCD").view(),
      "otpauth://totp/Velmorin%20Vault:me%40example.com%20x?secret=ABCD&issuer=Velmorin%20Vault"
      "&algorithm=SHA1&digits=6&period=30");
  EXPECT_EQ(otpauth_uri("a:b", "c", "K").view(),
            "otpauth://totp/a%3Ab:c?secret=K&issuer=a%3Ab&algorithm=SHA1&digits=6&period=30");
}

TEST(CliTotpQr, GroupsTheKeyByFour) {
  EXPECT_EQ(group_key("").view(), "");
  EXPECT_EQ(group_key("ABC").view(), "ABC");
  EXPECT_EQ(group_key("ABCD").view(), "ABCD");
  EXPECT_EQ(group_key("ABCDEFGHIJ").view(), "ABCD EFGH IJ");
  const auto twenty = base32(std::vector<std::uint8_t>(20, 0x5a));
  EXPECT_EQ(group_key(twenty.view()).size(), 32U + 7U);
  const auto sixteen = base32(std::vector<std::uint8_t>(16, 0x5a));
  const auto grouped = group_key(sixteen.view());
  EXPECT_EQ(grouped.size(), 26U + 6U);
  EXPECT_EQ(grouped.view().substr(grouped.size() - 3, 1), " ");  // last group of two
}

// A 1x1 matrix with its dark module: 9x9 modules with the quiet zone, drawn
// as 5 text rows of 9 characters.
TEST(CliTotpQr, DrawsHalfBlocksInBothInkModes) {
  Matrix one{1, SecretBuffer(1)};
  one.modules.at(0) = 1;

  // Light terminal: only the dark module (row 4, column 4) has ink; it is
  // the upper half of text row 2.
  const std::string blank(9, ' ');
  const std::string middle = std::string(4, ' ') + std::string(upper) + std::string(4, ' ');
  EXPECT_EQ(render_qr(one, true).view(),
            blank + "\n" + blank + "\n" + middle + "\n" + blank + "\n" + blank);

  // Default: everything but the dark module is inked; the last text row
  // holds module row 8 over an uninked row.
  const std::string full_row = repeat(full, 9);
  const std::string hole = repeat(full, 4) + std::string(lower) + repeat(full, 4);
  EXPECT_EQ(render_qr(one, false).view(),
            full_row + "\n" + full_row + "\n" + hole + "\n" + full_row + "\n" + repeat(upper, 9));
}

TEST(CliTotpQr, DrawsBothHalvesOfAPair) {
  // 2x2 with dark modules at (0,0) and (1,1): 10x10 with the quiet zone, so
  // module rows 4 and 5 form text row 2 (an even side leaves no half row).
  Matrix two{2, SecretBuffer(4)};
  two.modules.at(0) = 1;
  two.modules.at(3) = 1;
  const std::string blank(10, ' ');
  const std::string pair =
      std::string(4, ' ') + std::string(upper) + std::string(lower) + std::string(4, ' ');
  EXPECT_EQ(render_qr(two, true).view(),
            blank + "\n" + blank + "\n" + pair + "\n" + blank + "\n" + blank);
}

TEST(CliTotpQr, EncodesInTheSmallestVersion) {
  // Level M holds 14 bytes of lower-case text in version 1, 26 in version 2.
  const auto fits_one = encode_qr("otpauth://totp");
  ASSERT_TRUE(fits_one.has_value());
  EXPECT_EQ(fits_one->side, 21U);
  const auto needs_two = encode_qr("otpauth://totp/");
  ASSERT_TRUE(needs_two.has_value());
  EXPECT_EQ(needs_two->side, 25U);

  // The usual 140-byte URI of a 20-byte seed: more than the 122 bytes of
  // version 7, within the 152 of version 8.
  const auto seed = base32(std::vector<std::uint8_t>(20, 0xc3));
  const auto uri = otpauth_uri("Velmorin Vault", "agent_totp", seed.view());
  ASSERT_EQ(uri.size(), 140U);
  const auto typical = encode_qr(uri.view());
  ASSERT_TRUE(typical.has_value());
  EXPECT_EQ(typical->side, 49U);

  // Version 40 at level M holds at most 2331 bytes in 8-bit mode.
  EXPECT_FALSE(encode_qr(std::string(5000, '%')).has_value());
}

class CliTotpQrDecode : public ::testing::Test {
 protected:
  const test::TestDir dir_;
};

TEST_F(CliTotpQrDecode, DrawingDecodesToTheUriInBothModes) {
  const auto seed =
      base32(std::vector<std::uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc,
                                       0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0x00, 0xff, 0x11, 0x22});
  const auto uri = otpauth_uri("Velmorin Vault", "owner@example.com", seed.view());
  const auto matrix = encode_qr(uri.view());
  ASSERT_TRUE(matrix.has_value());
  for (bool light : {false, true}) {
    const auto drawing = render_qr(*matrix, light);
    const auto rows = test::inked_modules(drawing.view());
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->size() / 2, (matrix->side + 8 + 1) / 2);
    EXPECT_EQ(rows->front().size(), matrix->side + 8);
    EXPECT_EQ(test::decode_drawing(drawing.view(), light, dir_.path()), std::string(uri.view()))
        << "light terminal: " << light;
  }
}

}  // namespace
}  // namespace velmorin::cli
