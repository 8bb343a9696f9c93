// The nonzero-coefficient mask and the coefficient driver's dequantization
// of its store: the SSE2 forms against their plain twins, and exact values
// where they are known.

#include "decoder/coefficients.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace {

TEST(NonzeroCoefficients, ExactMaskForEverySingleEntryAndExtremes) {
  for (int i = 0; i < 64; i++)
    for (coef v : {coef{1}, coef{-1}, coef{-32768}, coef{32767}, coef{256}}) {
      coef_block b = {};
      b[i] = v;
      EXPECT_EQ(nonzero_coefficients_plain(b), std::uint64_t{1} << i);
#if UNPIX_SSE2
      EXPECT_EQ(nonzero_coefficients_sse2(b), std::uint64_t{1} << i)
          << i << " " << v;
#endif
    }
  coef_block full;
  for (coef& c : full) c = -2;
  EXPECT_EQ(nonzero_coefficients_plain(full), ~std::uint64_t{0});
#if UNPIX_SSE2
  EXPECT_EQ(nonzero_coefficients_sse2(full), ~std::uint64_t{0});
#endif
}

// Blocks from almost empty to full, with values of every size.
[[maybe_unused]] void random_block(std::mt19937& random, coef_block& b) {
  const unsigned density = random() % 65;
  for (coef& c : b)
    c = random() % 64 < density ? static_cast<coef>(random()) : 0;
}

TEST(NonzeroCoefficients, SseFormAgreesWithPlainTwinOnRandomBlocks) {
#if UNPIX_SSE2
  std::mt19937 random(64);
  for (int round = 0; round < 20000; round++) {
    coef_block b;
    random_block(random, b);
    ASSERT_EQ(nonzero_coefficients_sse2(b), nonzero_coefficients_plain(b));
  }
#else
  GTEST_SKIP() << "no SSE2 form in this build";
#endif
}

TEST(StoreDequantization, ZigzagEntriesGoToTheirNaturalPlacesTimesTheTable) {
  // Entry k of a stored block is the k-th zigzag coefficient; entry k of
  // the table is its step. The products keep their low 16 bits.
  quant_table t;
  for (int k = 0; k < 64; k++) t.entry[k] = static_cast<std::int16_t>(k + 2);
  t.entry[4] = -3;  // a 16-bit table entry above 32767
  coef_block in[1] = {};
  in[0][0] = 5;      // natural 0
  in[0][2] = -1;     // natural 8
  in[0][4] = 7;      // natural 9
  in[0][5] = 300;    // natural 2: 2100
  in[0][63] = 2000;  // natural 63: 130000 keeps 64464 = -1072
  coef_block out[1];
  for (dequantize_routine* form : {
         &dequantize_store_blocks_plain,
#if UNPIX_SSE2
             &dequantize_store_blocks_sse2,
#endif
       }) {
    for (coef& c : out[0]) c = 99;  // every entry is written
    form(in, out, 1, t);
    coef_block expected = {};
    expected[0] = 10;
    expected[8] = -4;
    expected[9] = -21;
    expected[2] = 2100;
    expected[63] = -1072;
    for (int i = 0; i < 64; i++) EXPECT_EQ(out[0][i], expected[i]) << i;
  }
}

TEST(StoreDequantization, SseFormAgreesWithPlainTwinOnRandomRows) {
#if UNPIX_SSE2
  std::mt19937 random(128);
  quant_table t;
  for (int round = 0; round < 500; round++) {
    for (auto& e : t.entry) e = static_cast<std::int16_t>(random());
    const int n = 1 + static_cast<int>(random() % 40);
    std::vector<coef_block> in(static_cast<std::size_t>(n)),
        plain(static_cast<std::size_t>(n)), fast(static_cast<std::size_t>(n));
    for (auto& b : in) random_block(random, b);
    dequantize_store_blocks_plain(in.data(), plain.data(), n, t);
    dequantize_store_blocks_sse2(in.data(), fast.data(), n, t);
    for (int b = 0; b < n; b++)
      for (int i = 0; i < 64; i++)
        ASSERT_EQ(fast[static_cast<std::size_t>(b)][i],
                  plain[static_cast<std::size_t>(b)][i]);
  }
#else
  GTEST_SKIP() << "no SSE2 form in this build";
#endif
}

}  // namespace
