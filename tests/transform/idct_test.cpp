#include "transform/idct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "decoder/coefficients.h"
#include "tests/support/kernel_levels.h"
#include "tests/support/stage_harness.h"

namespace {

using block = coef[64];

// An independent statement of the same transform: 64-bit sums reduced to
// 32 bits before each rounding shift, no shortcuts.
void reference_idct(coef* b) {
  auto wrap = [](std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  };
  auto line = [&](coef* v, int stride, int shift) {
    std::int64_t d[8];
    for (int i = 0; i < 8; i++) d[i] = v[i * stride];
    std::int64_t a = 4433 * (d[2] + d[6]);
    std::int64_t e2 = a - 15137 * d[6], e3 = a + 6270 * d[2];
    std::int64_t e0 = 8192 * (d[0] + d[4]), e1 = 8192 * (d[0] - d[4]);
    std::int64_t s[4] = {e0 + e3, e1 + e2, e1 - e2, e0 - e3};
    std::int64_t b1 = d[7] + d[1], b2 = d[5] + d[3], b3 = d[7] + d[3],
                 b4 = d[5] + d[1], b5 = 9633 * (b3 + b4);
    std::int64_t m1 = -7373 * b1, m2 = -20995 * b2, m3 = -16069 * b3 + b5,
                 m4 = -3196 * b4 + b5;
    std::int64_t q[4] = {12299 * d[1] + m1 + m4, 25172 * d[3] + m2 + m3,
                         16819 * d[5] + m2 + m4, 2446 * d[7] + m1 + m3};
    for (int i = 0; i < 4; i++) {
      std::int64_t round = std::int64_t{1} << (shift - 1);
      v[i * stride] = static_cast<coef>(wrap(s[i] + q[i] + round) >> shift);
      v[(7 - i) * stride] =
          static_cast<coef>(wrap(s[i] - q[i] + round) >> shift);
    }
  };
  for (int r = 0; r < 8; r++) line(b + 8 * r, 1, 11);
  for (int c = 0; c < 8; c++) line(b + c, 8, 18);
}

TEST(InverseDct, DcOnlyBlocksGiveRoundedEighths) {
  const struct {
    coef dc;
    coef value;  // (dc + 4) >> 3, rounding towards minus infinity
  } cases[] = {{80, 10},
               {-4, 0},
               {-5, -1},
               {0, 0},
               {3, 0},
               {4, 1},
               {-12, -1},
               {-13, -2},
               {1016, 127},
               {-1024, -128},
               {8191, 1024},
               {-8192, -1024},
               // Beyond that the row pass's 16-bit store of dc x 4 wraps.
               {8192, -1024},
               {-8193, 1024},
               {32767, 0},
               {-32768, 0}};
  for (const auto& c : cases) {
    block b = {c.dc};
    inverse_dct(b);
    for (int i = 0; i < 64; i++) ASSERT_EQ(b[i], c.value) << c.dc << " " << i;
  }
}

TEST(InverseDct, SingleAcCoefficients) {
  const coef cosine_1[8] = {17, 15, 10, 3, -3, -10, -15, -17};
  const coef cosine_7[8] = {3, -10, 15, -17, 17, -15, 10, -3};
  const struct {
    int position;        // the coefficient 100 at this natural index
    const coef* values;  // along the row (or the column)
    bool down_columns;
  } cases[] = {
      {1, cosine_1, false},  // row 0, column 1
      {8, cosine_1, true},   // row 1, column 0
      {7, cosine_7, false},  // row 0, column 7
  };
  for (const auto& c : cases) {
    block b = {};
    b[c.position] = 100;
    inverse_dct(b);
    for (int r = 0; r < 8; r++)
      for (int col = 0; col < 8; col++)
        ASSERT_EQ(b[8 * r + col], c.values[c.down_columns ? r : col])
            << c.position << " at " << r << "," << col;
  }
}

// Extreme coefficients overflow the 32-bit sums; the results are those of
// two's-complement wrap-around (and UBSan stays silent).
TEST(InverseDct, ExtremeCoefficientsWrapLike32BitSums) {
  block patterns[6];
  for (int i = 0; i < 64; i++) {
    patterns[0][i] = 32767;
    patterns[1][i] = -32768;
    patterns[2][i] = (i % 2) ? 32767 : -32768;
    patterns[3][i] = ((i / 8 + i) % 2) ? -32768 : 32767;
    patterns[4][i] = (i % 3 == 0) ? 32767 : (i % 3 == 1 ? -32768 : 12345);
    patterns[5][i] = i == 0 ? -32768 : 0;
  }
  for (int p = 0; p < 6; p++) {
    block got, want;
    for (int i = 0; i < 64; i++) got[i] = want[i] = patterns[p][i];
    inverse_dct(got);
    reference_idct(want);
    for (int i = 0; i < 64; i++) ASSERT_EQ(got[i], want[i]) << p << " " << i;
  }
}

TEST(InverseDct, ShortcutsMatchTheFullTransform) {
  // A row without AC terms next to rows with them; columns likewise.
  block got = {}, want = {};
  got[0] = want[0] = 300;
  got[16] = want[16] = -77;  // row 2, DC only: column 0 takes the long path
  got[8 * 5 + 3] = want[8 * 5 + 3] = 41;
  inverse_dct(got);
  reference_idct(want);
  for (int i = 0; i < 64; i++) ASSERT_EQ(got[i], want[i]) << i;
}

// The fused transform-and-store routines (SSE2 and AVX2 code on x86-64)
// against the plain one (inverse_dct on a copy, then the clamping table),
// block by block, on every kind of input: each DC-only block, a lone
// coefficient at each position next to extreme DC values, sparse and
// photo-like blocks, and random blocks over the whole 16-bit range whose
// sums wrap. Every level above plain that the processor runs is checked.

class DctToSamples : public testing::Test {
 protected:
  DctToSamples() {
    for (kernel_level level : fast_kernel_levels_here())
      fast.push_back(inverse_dct_to_samples(level));
  }

  // Every routine writes 8 x 8 samples at column 8 of rows 24 wide; the
  // bytes around them must stay as they were.
  void check(const block& b) {
    block copy;
    std::memcpy(copy, b, sizeof(block));
    sample want[8][24];
    std::memset(want, 0xA5, sizeof want);
    sample_row want_rows[8];
    for (int i = 0; i < 8; i++) want_rows[i] = want[i];
    inverse_dct_to_samples_plain(b, want_rows, 8, clamp_table());
    for (std::size_t v = 0; v < fast.size(); v++) {
      sample got[8][24];
      std::memset(got, 0xA5, sizeof got);
      sample_row got_rows[8];
      for (int i = 0; i < 8; i++) got_rows[i] = got[i];
      fast[v](b, got_rows, 8, clamp_table());
      ASSERT_EQ(std::memcmp(b, copy, sizeof(block)), 0);
      for (int i = 0; i < 8; i++)
        for (int j = 0; j < 24; j++)
          ASSERT_EQ(got[i][j], want[i][j])
              << "variant " << v << " row " << i << " col " << j << " of "
              << describe(b);
    }
  }

  static std::string describe(const block& b) {
    std::string s;
    for (int i = 0; i < 64; i++)
      if (b[i]) s += std::to_string(i) + ":" + std::to_string(b[i]) + " ";
    return s.empty() ? "zero block" : s;
  }

  std::vector<idct_block_routine*> fast;  // SSE2, then AVX2
  std::mt19937 rng{20240611};
};

TEST_F(DctToSamples, EveryDcOnlyBlock) {
  for (int dc = -32768; dc < 32768; dc++) {
    block b = {static_cast<coef>(dc)};
    ASSERT_NO_FATAL_FAILURE(check(b));
  }
}

TEST_F(DctToSamples, LoneCoefficientsBesideExtremeDc) {
  const coef values[] = {1, -1, 2, 100, -100, 1023, 4096, -4097, 32767, -32768};
  const coef dcs[] = {0, 1016, -1024, 8192, -32768, 32767};
  for (int pos = 1; pos < 64; pos++)
    for (coef v : values)
      for (coef dc : dcs) {
        block b = {dc};
        b[pos] = v;
        ASSERT_NO_FATAL_FAILURE(check(b));
      }
}

TEST_F(DctToSamples, RandomBlocks) {
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::uniform_int_distribution<int> pos(0, 63), count(1, 6), pick(0, 5);
  const coef extremes[] = {-32768, 32767, -32767, 0, 1, -1};
  for (int n = 0; n < 24000; n++) {
    block b = {};
    switch (n % 6) {
      case 0:  // any 16-bit values
        for (coef& c : b) c = static_cast<coef>(any(rng));
        break;
      case 1:  // only the extreme values
        for (coef& c : b) c = extremes[pick(rng)];
        break;
      case 2:  // a few coefficients anywhere, any size
        for (int k = count(rng); k > 0; k--)
          b[pos(rng)] = static_cast<coef>(any(rng));
        break;
      case 3:  // a few coefficients of modest size, as after quantization
        for (int k = count(rng); k > 0; k--)
          b[pos(rng)] = static_cast<coef>(any(rng) >> 6);
        break;
      case 4:  // photo-like: sizes falling off with the frequency
        for (int i = 0; i < 64; i++) {
          const int f = i / 8 + i % 8;
          if (f < 6 && pick(rng) < 3)
            b[i] = static_cast<coef>(any(rng) >> (4 + f));
        }
        break;
      case 5:  // any values in rows 0..3, none below
        for (int i = 0; i < 32; i++) b[i] = static_cast<coef>(any(rng));
        break;
    }
    ASSERT_NO_FATAL_FAILURE(check(b));
  }
}

// The row routines (SSE2; AVX2 where the processor has it) against the
// plain routine block by block, on a row of 41 blocks of every kind: DC
// only (among them values that saturate), rows 4..7 empty, dense and
// extreme. Nothing beyond the row's 8 x 41 samples may change.
TEST(DctRowToSamples, AgreesWithThePlainRoutineBlockByBlock) {
  constexpr int count = 41, width = 8 * count + 16;
  const sample* clamp = clamp_table();
  std::mt19937 rng(41);
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::vector<coef_block> blocks(count);
  for (int n = 0; n < count; n++) {
    coef* b = blocks[n];
    std::fill(b, b + 64, coef{0});
    b[0] = static_cast<coef>(any(rng) >> (n % 3 == 0 ? 0 : 5));
    if (n % 4 == 1)  // rows 0..3 only
      for (int i = 1; i < 32; i++) b[i] = static_cast<coef>(any(rng) >> 7);
    if (n % 4 == 2)  // dense, any size
      for (int i = 1; i < 64; i++) b[i] = static_cast<coef>(any(rng));
    if (n % 4 == 3 && n % 8 == 7) b[63] = -32768;  // lone extreme
  }
  std::vector<sample> want(8 * width, 0xA5);
  sample_row want_rows[8];
  for (int i = 0; i < 8; i++) want_rows[i] = &want[i * width];
  for (int n = 0; n < count; n++)
    inverse_dct_to_samples_plain(blocks[n], want_rows, 8 * n, clamp);
  std::vector<idct_row_routine*> forms;
  for (kernel_level level : kernel_levels_here())
    forms.push_back(inverse_dct_row_to_samples(level));
  for (std::size_t f = 0; f < forms.size(); f++) {
    std::vector<sample> got(8 * width, 0xA5);
    sample_row got_rows[8];
    for (int i = 0; i < 8; i++) got_rows[i] = &got[i * width];
    forms[f](blocks.data(), count, got_rows, clamp);
    EXPECT_EQ(got, want) << "form " << f;
  }
}

// The row routines for blocks of the coefficient store (quantized, zigzag
// order) against dequantization then the plain routine, block by block.
// Every zigzag position alone (with its own table step) finds its place;
// DC-only blocks, blocks with nothing in rows 4..7, and products that wrap
// to 0 in 16 bits (where the shortcut of the quantized block must give
// what the full transform of the dequantized one gives) sit beside dense
// and extreme blocks, under tables with steps above 32767.
TEST(DctZigzagRowToSamples, AgreesWithDequantizationAndThePlainRoutine) {
  const sample* clamp = clamp_table();
  std::mt19937 rng(64);
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::vector<coef_block> blocks(64 * 3 + 40 * 5);
  std::size_t added = 0;
  auto add = [&](auto fill) {
    coef* b = blocks.at(added++);
    std::fill(b, b + 64, coef{0});
    fill(b);
  };
  for (int k = 0; k < 64; k++)
    for (coef v : {coef{1}, coef{-3}, coef{77}})
      add([&](coef* b) {
        b[0] = static_cast<coef>(k * 5 - 60);
        b[k] = v;
      });
  for (int n = 0; n < 40; n++) {
    add([&](coef* b) { b[0] = static_cast<coef>(any(rng)); });
    add([&](coef* b) {  // zigzag 1..9 reach rows 0..3 only
      for (int k = 0; k < 10; k++) b[k] = static_cast<coef>(any(rng) >> 8);
    });
    add([&](coef* b) {
      for (int k = 0; k < 64; k++) b[k] = static_cast<coef>(any(rng) >> 4);
    });
    add([&](coef* b) {
      for (int k = 0; k < 64; k++) b[k] = static_cast<coef>(any(rng));
    });
    add([&](coef* b) {  // products of 65536: 0 in 16 bits
      b[0] = 3;
      b[n % 63 + 1] = 256;
    });
  }
  quant_table tables[3];
  for (int k = 0; k < 64; k++) {
    tables[0].entry[k] = static_cast<std::int16_t>(k + 1);
    tables[1].entry[k] = static_cast<std::int16_t>(any(rng));
    tables[2].entry[k] = 256;
  }
  tables[0].entry[9] = -2;  // a 16-bit step of 65534
  const int count = static_cast<int>(blocks.size());
  const int width = 8 * count + 16;
  for (const quant_table& table : tables) {
    std::vector<sample> want(8 * static_cast<std::size_t>(width), 0xA5);
    sample_row want_rows[8];
    for (int i = 0; i < 8; i++) want_rows[i] = &want[i * width];
    for (int n = 0; n < count; n++) {
      coef_block natural[1];
      dequantize_store_blocks_plain(&blocks[n], natural, 1, table);
      inverse_dct_to_samples_plain(natural[0], want_rows, 8 * n, clamp);
    }
    std::vector<coef_block> before(blocks.size());
    std::memcpy(before.data(), blocks.data(),
                blocks.size() * sizeof(coef_block));
    for (kernel_level level : kernel_levels_here()) {
      std::vector<sample> got(8 * static_cast<std::size_t>(width), 0xA5);
      sample_row got_rows[8];
      for (int i = 0; i < 8; i++) got_rows[i] = &got[i * width];
      inverse_dct_zigzag_row_to_samples(level)(blocks.data(), count, got_rows,
                                               clamp, table);
      for (int n = 0; n < count; n++)
        for (int i = 0; i < 8; i++)
          for (int j = 0; j < 8; j++)
            ASSERT_EQ(got[i * width + 8 * n + j], want[i * width + 8 * n + j])
                << kernel_level_name(level) << " block " << n << " at " << i
                << "," << j;
      EXPECT_EQ(got, want) << kernel_level_name(level);  // nothing beyond
      EXPECT_EQ(std::memcmp(before.data(), blocks.data(),
                            blocks.size() * sizeof(coef_block)),
                0);
    }
  }
}

}  // namespace
