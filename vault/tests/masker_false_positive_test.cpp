// False masks: random secrets registered over text that holds none of them
// (system headers and documentation, logs full of unrelated digests) must
// leave it alone. The short run here uses 4 MiB; VELMORIN_FP_MIB=N runs N MiB
// and prints the figures published for 10 and 100 secrets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "masker_corpus.hpp"
#include "recipes/masker.hpp"
#include "recipes/output_policy.hpp"

namespace velmorin::recipes {
namespace {

std::size_t withheld_over(const std::string& corpus, std::size_t secrets, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::uint8_t>> bytes(secrets, std::vector<std::uint8_t>(32));
  std::vector<MaskedSecret> masked;
  for (auto& b : bytes) {
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    masked.push_back({b, false, {DeliveredForm::hex, DeliveredForm::base64}});
  }
  const auto patterns = MaskPatterns::build(masked);
  EXPECT_TRUE(patterns.has_value());
  std::size_t withheld = 0;
  LineMasker masker(*patterns, 0, [&](const LineMasker::Line& l) { withheld += l.withheld; });
  const auto* data = reinterpret_cast<const std::uint8_t*>(corpus.data());
  for (std::size_t at = 0; at < corpus.size(); at += 65536) {
    masker.feed(std::span(data + at, std::min<std::size_t>(65536, corpus.size() - at)));
  }
  masker.finish();
  for (auto& b : bytes) std::fill(b.begin(), b.end(), 0);
  return withheld;
}

TEST(MaskerFalsePositives, UnrelatedTextIsNotWithheld) {
  const char* full = std::getenv("VELMORIN_FP_MIB");
  const std::size_t mib = full ? static_cast<std::size_t>(std::atoi(full)) : 4;
  const std::string corpus = masker_corpus::build(mib << 20, 5);
  ASSERT_EQ(corpus.size(), mib << 20);
  for (const std::size_t secrets : {10u, 100u}) {
    const std::size_t withheld = withheld_over(corpus, secrets, 1000 + secrets);
    std::printf("%zu secrets, %zu MiB: %zu lines withheld (%.2f per 100 MB)\n", secrets, mib, withheld,
                static_cast<double>(withheld) * 100e6 / static_cast<double>(corpus.size()));
    // At most one false mask per 100 MB is the target with 10 secrets; the
    // short run allows none.
    if (!full && secrets == 10) {
      EXPECT_EQ(withheld, 0u);
    }
  }
}

}  // namespace
}  // namespace velmorin::recipes
