/*
 * Tests SecretBuffer growth over 5000 pushes, copy_of, equals on differing contents and lengths,
 * clear wiping bytes in place, and moves leaving the source empty.
 */
#include "velmorin/sealed_core/secret_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace velmorin {
namespace {

TEST(SecretBuffer, GrowsKeepsBytesAndCompares) {
  SecretBuffer b;
  // The cast wraps i modulo 256, so at(4999) expects 4999 - 19*256 = 135.
  for (int i = 0; i < 5000; ++i) b.push_back(static_cast<std::uint8_t>(i));
  ASSERT_EQ(b.size(), 5000u);
  EXPECT_EQ(b.at(4999), static_cast<std::uint8_t>(4999));
  SecretBuffer c = SecretBuffer::copy_of(b.span());
  EXPECT_TRUE(b.equals(c.span()));
  c.at(17) ^= 1;
  EXPECT_FALSE(b.equals(c.span()));
  // A 10-byte prefix of equal bytes must still compare unequal, so equals checks the length too.
  EXPECT_FALSE(b.equals(c.span().first(10)));
}

TEST(SecretBuffer, ClearWipesAndMoveEmptiesSource) {
  SecretBuffer a = SecretBuffer::copy_of(std::string_view("secret"));
  const std::uint8_t* p = a.data();
  a.clear();
  EXPECT_EQ(a.size(), 0u);
  // The allocation is kept by clear(); its former contents read as zeros.
  EXPECT_EQ(std::memcmp(p, "\0\0\0\0\0\0", 6), 0);
  SecretBuffer b = SecretBuffer::copy_of(std::string_view("x"));
  SecretBuffer moved = std::move(b);
  EXPECT_EQ(moved.view(), "x");
  EXPECT_EQ(b.size(), 0u);  // NOLINT(bugprone-use-after-move)
  // resize(0) on a non-empty buffer must also leave it empty.
  moved.resize(0);
  EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace velmorin
