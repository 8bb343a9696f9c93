// The nonzero-coefficient mask: its vector form against the plain twin,
// and exact masks for blocks whose nonzero entries are known.

#include "decoder/coefficients.h"

#include <gtest/gtest.h>

#include <random>

namespace {

TEST(NonzeroCoefficients, ExactMaskForEverySingleEntryAndExtremes) {
  for (int i = 0; i < 64; i++)
    for (coef v : {coef{1}, coef{-1}, coef{-32768}, coef{32767}, coef{256}}) {
      coef_block b = {};
      b[i] = v;
      EXPECT_EQ(nonzero_coefficients(b), std::uint64_t{1} << i) << i << " " << v;
      EXPECT_EQ(nonzero_coefficients_plain(b), std::uint64_t{1} << i);
    }
  coef_block zero = {};
  EXPECT_EQ(nonzero_coefficients(zero), 0u);
  coef_block full;
  for (coef& c : full) c = -2;
  EXPECT_EQ(nonzero_coefficients(full), ~std::uint64_t{0});
}

TEST(NonzeroCoefficients, VectorFormAgreesWithPlainTwinOnRandomBlocks) {
  std::mt19937 random(64);
  for (int round = 0; round < 20000; round++) {
    coef_block b = {};
    // From almost empty to full, values of every size.
    const unsigned density = random() % 65;
    for (coef& c : b)
      if (random() % 64 < density) c = static_cast<coef>(random());
    ASSERT_EQ(nonzero_coefficients(b), nonzero_coefficients_plain(b));
  }
}

}  // namespace
