#include "pipeline/smoothing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/support/kernel_levels.h"
#include "tests/support/records.h"

namespace {

// Three block rows of one component plus an output row, all blocks zero
// except the DC values set by a test; table 0 has step q at zigzag 1..5.
struct smoothing_fixture {
  test_records rec;
  component_info comp{};
  quant_table table{};
  std::vector<coef_block> above, current, below, output;

  explicit smoothing_fixture(int blocks, std::int16_t q = 50)
      : above(blocks), current(blocks), below(blocks), output(blocks) {
    for (auto* row : {&above, &current, &below, &output})
      for (auto& b : *row)
        for (coef& c : b) c = 0;
    for (int k = 0; k < 64; k++) table.entry[k] = q;
    rec.st.quant_tables[0] = &table;
    comp.quant_table_no = 0;
    comp.padded_width = 8 * blocks;
  }
  void set_dc(std::vector<coef_block>& row, std::vector<int> dc) {
    for (std::size_t i = 0; i < dc.size(); i++)
      row[i][0] = static_cast<coef>(dc[i]);
  }
  // The form the selector installs here.
  void run(bool with_above = true, bool with_below = true) {
    smooth_block_row(best_kernel_level())(
        rec.st, comp, with_above ? above.data() : nullptr, current.data(),
        with_below ? below.data() : nullptr, output.data());
  }
  bool output_equals_current() const {
    for (std::size_t i = 0; i < current.size(); i++)
      for (int k = 0; k < 64; k++)
        if (output[i][k] != current[i][k]) return false;
    return true;
  }
};

TEST(Smoothing, HorizontalRampReplacesFirstHorizontalFrequency) {
  smoothing_fixture f(3);
  for (auto* row : {&f.above, &f.current, &f.below})
    f.set_dc(*row, {0, 80, 160});
  f.run();
  // e01 = R(36 * (0 - 160)) = R(-5760) = -23; 2 * 23 <= 50.
  EXPECT_EQ(f.output[1][1], -23);
  EXPECT_EQ(f.output[1][2], 0);  // e02 = R(9 * (0 + 160 - 160)) = 0
  EXPECT_EQ(f.output[1][0], 80);
  // Ends of the row are never changed.
  EXPECT_EQ(f.output[0][1], 0);
  EXPECT_EQ(f.output[2][1], 0);
}

TEST(Smoothing, EstimatesAndAcceptanceRule) {
  struct row {
    const char* what;
    std::int16_t q;
    int decoded;   // coefficient at position 1 before smoothing
    int expected;  // after
  };
  // DC ramp 32, 0, 0 gives e01 = R(36 * 32) = R(1152) = 5 (half rounds up).
  const row rows[] = {
      {"zero within half a step", 10, 0, 5},
      {"exactly half a step is accepted", 10, 10, 5},
      {"just beyond half a step is kept", 9, 0, 0},
      {"negative step never accepts", -10, 5, 5},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    smoothing_fixture f(3, r.q);
    for (auto* rw : {&f.above, &f.current, &f.below}) f.set_dc(*rw, {32, 0, 0});
    f.current[1][1] = static_cast<coef>(r.decoded);
    f.run();
    EXPECT_EQ(f.output[1][1], r.expected);
  }
}

TEST(Smoothing, EachEstimateAtItsPosition) {
  // Large steps accept every estimate; each DC pattern isolates one term.
  smoothing_fixture f(3, 1000);
  f.set_dc(f.above, {100, 300, -200});
  f.set_dc(f.current, {-32, 40, 0});
  f.set_dc(f.below, {0, -100, 60});
  f.run();
  const coef* b = f.output[1];
  EXPECT_EQ(b[1], -5);  // R(36 * (-32 - 0)) = R(-1152), -4.5 away from zero
  EXPECT_EQ(b[2], -4);  // R(9 * (-32 + 0 - 80)) = R(-1008), -3.94
  EXPECT_EQ(b[8], 56);  // R(36 * (300 + 100)) = R(14400), 56.25
  EXPECT_EQ(b[9], 7);   // R(5 * ((100 + 200) - (0 - 60))) = R(1800), 7.03
  EXPECT_EQ(b[16], 4);  // R(9 * (300 - 100 - 80)) = R(1080), 4.22
}

TEST(Smoothing, StepsComeFromZigzagEntries) {
  // One small step at zigzag index k rejects only the estimate of the
  // natural position that index belongs to.
  const int natural_of_zigzag[6] = {0, 1, 8, 16, 9, 2};
  for (int k = 1; k <= 5; k++) {
    SCOPED_TRACE(k);
    smoothing_fixture f(3, 1000);
    f.table.entry[k] = 1;
    f.set_dc(f.above, {100, 300, -200});
    f.set_dc(f.current, {-32, 40, 0});
    f.set_dc(f.below, {0, -100, 60});
    f.run();
    for (int pos : {1, 2, 8, 9, 16})
      EXPECT_EQ(f.output[1][pos] == 0, pos == natural_of_zigzag[k]) << pos;
  }
}

TEST(Smoothing, RowsLeftUnchanged) {
  struct row {
    const char* what;
    int blocks;
    bool above, below;
    bool table_missing;
  };
  const row rows[] = {
      {"no row above", 4, false, true, false},
      {"no row below", 4, true, false, false},
      {"two blocks", 2, true, true, false},
      {"one block", 1, true, true, false},
      {"no quantization table", 4, true, true, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    smoothing_fixture f(r.blocks);
    std::vector<int> ramp = {0, 80, 160, 240};
    ramp.resize(static_cast<std::size_t>(r.blocks));
    for (auto* rw : {&f.above, &f.current, &f.below}) f.set_dc(*rw, ramp);
    for (auto& b : f.current) b[5] = 7;  // some AC data must be copied too
    for (auto& b : f.output) b[5] = -1;
    if (r.table_missing) f.rec.st.quant_tables[0] = nullptr;
    f.run(r.above, r.below);
    EXPECT_TRUE(f.output_equals_current());
  }
}

TEST(Smoothing, TableNumberOutOfRangeIsNotUsed) {
  smoothing_fixture f(3);
  for (auto* rw : {&f.above, &f.current, &f.below}) f.set_dc(*rw, {0, 80, 160});
  f.comp.quant_table_no = 4;
  f.run();
  EXPECT_TRUE(f.output_equals_current());
}

TEST(Smoothing, EqualDcValuesLeaveBlocksUnchanged) {
  smoothing_fixture f(5);
  for (auto* rw : {&f.above, &f.current, &f.below})
    f.set_dc(*rw, {120, 120, 120, 120, 120});
  // Dequantized coefficients are multiples of the step 50.
  f.current[2][1] = 50;
  f.current[2][8] = -100;
  f.current[3][16] = 150;
  f.run();
  EXPECT_TRUE(f.output_equals_current());
}

// Every form against the plain twin on random rows: wide DC ranges up to
// the 16-bit limits (rounding of large and negative sums), and narrow ones
// where estimates land on and around half a step (the acceptance edge),
// with steps from negative through zero to large; once into a separate
// output row and once in place.
TEST(Smoothing, EveryFormMatchesThePlainTwin) {
  struct profile {
    const char* what;
    int dc_range;  // DC values in -dc_range..dc_range-1
    int ac_range;  // coefficients at positions 1, 2, 8, 9, 16
    int q_low, q_high;
  };
  const profile profiles[] = {
      {"full 16-bit range", 32768, 32768, -5, 32767},
      {"acceptance edge", 300, 12, -2, 24},
      {"typical", 2048, 200, 1, 120},
  };
  std::uint32_t seed = 1;
  auto next = [&seed](int low, int high) {  // low..high
    seed = seed * 1664525u + 1013904223u;
    return low + static_cast<int>((seed >> 8) %
                                  static_cast<std::uint32_t>(high - low + 1));
  };
  for (kernel_level level : fast_kernel_levels_here())
    for (const profile& p : profiles) {
      SCOPED_TRACE(p.what);
      SCOPED_TRACE(kernel_level_name(level));
      smooth_routine* smooth = smooth_block_row(level);
      for (int round = 0; round < 200; round++) {
        const int blocks = next(1, 40);
        smoothing_fixture f(blocks);
        for (int k = 0; k < 64; k++)
          f.table.entry[k] = static_cast<std::int16_t>(next(p.q_low, p.q_high));
        for (auto* row : {&f.above, &f.current, &f.below})
          for (auto& b : *row) {
            b[0] = static_cast<coef>(next(-p.dc_range, p.dc_range - 1));
            for (int pos : {1, 2, 8, 9, 16, 3, 63})
              b[pos] = static_cast<coef>(next(-p.ac_range, p.ac_range - 1));
          }
        std::vector<coef_block> plain(f.current.size());
        smooth_block_row_plain(f.rec.st, f.comp, f.above.data(),
                               f.current.data(), f.below.data(), plain.data());
        smooth(f.rec.st, f.comp, f.above.data(), f.current.data(),
               f.below.data(), f.output.data());
        std::vector<coef_block> in_place(f.current.size());
        std::memcpy(in_place.data(), f.current.data(),
                    f.current.size() * sizeof(coef_block));
        smooth(f.rec.st, f.comp, f.above.data(), in_place.data(),
               f.below.data(), in_place.data());
        for (int i = 0; i < blocks; i++)
          for (int k = 0; k < 64; k++) {
            ASSERT_EQ(f.output[i][k], plain[i][k])
                << "round " << round << " block " << i << " value " << k;
            ASSERT_EQ(in_place[i][k], plain[i][k])
                << "in place, round " << round << " block " << i << " value "
                << k;
          }
      }
    }
}

}  // namespace
