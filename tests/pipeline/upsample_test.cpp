#include "pipeline/upsample.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tests/support/kernel_levels.h"
#include "tests/support/records.h"

namespace {

// A list of sample rows with pointers, for the row arguments.
struct rows {
  std::vector<std::vector<sample>> data;
  std::vector<sample_row> ptrs;
  rows(std::vector<std::vector<sample>> d) : data(std::move(d)) {
    for (auto& r : data) ptrs.push_back(r.data());
  }
  rows(int count, std::size_t width, sample fill = 0xEE)
      : rows(std::vector<std::vector<sample>>(
            count, std::vector<sample>(width, fill))) {}
  sample_array get() { return ptrs.data(); }
};

struct upsample_fixture {
  test_records rec;
  component_info full{}, comp{};

  upsample_fixture(int h, int v, int big_h, int big_v) {
    full.h_sampling = static_cast<std::int16_t>(big_h);
    full.v_sampling = static_cast<std::int16_t>(big_v);
    comp.h_sampling = static_cast<std::int16_t>(h);
    comp.v_sampling = static_cast<std::int16_t>(v);
    rec.st.max_h_sampling = static_cast<std::int16_t>(big_h);
    rec.st.max_v_sampling = static_cast<std::int16_t>(big_v);
    // The tested component sits at scan position 1.
    rec.st.scan_component_count = 2;
    rec.st.scan_components[0] = &full;
    rec.st.scan_components[1] = &comp;
  }
};

TEST(Upsample, SelectionByRatios) {
  struct row {
    int h, v, big_h, big_v;
    upsample_routine* expected;  // null: fractional failure
  };
  const row rows_[] = {
      {1, 1, 1, 1, upsample_full_size},
      {2, 2, 2, 2, upsample_full_size},
      {1, 1, 2, 1, upsample_double_width},  // 4:2:2 chrominance
      {1, 2, 2, 2, upsample_double_width},
      {1, 1, 2, 2, upsample_double_both_plain},  // 4:2:0 chrominance
      {2, 1, 4, 2, upsample_double_both_plain},  // only the ratios count
      {1, 1, 4, 1, upsample_replicate},
      {1, 1, 1, 2, upsample_replicate},
      {1, 1, 3, 3, upsample_replicate},
      {2, 1, 4, 4, upsample_replicate},
      {2, 1, 3, 1, nullptr},  // 3 / 2 across
      {3, 1, 4, 1, nullptr},
      {1, 3, 1, 4, nullptr},  // 4 / 3 down
  };
  for (kernel_level level : kernel_levels_here())
    for (const row& r : rows_) {
      SCOPED_TRACE(testing::Message()
                   << r.h << "x" << r.v << " of " << r.big_h << "x" << r.big_v
                   << " at " << kernel_level_name(level));
      upsample_fixture f(r.h, r.v, r.big_h, r.big_v);
      // The triangle filters in the level's form.
      upsample_routine* expected = r.expected;
      if (expected == upsample_double_both_plain)
        expected = upsample_double_both(level);
      decoder_methods& m = f.rec.methods;
      m.upsample_rows[3] = upsample_full_size;  // left from an earlier scan
      if (!r.expected) {
        message_capture cap;
        EXPECT_THROW(select_at(level, select_upsampler, f.rec.st), fatal_exit);
        EXPECT_EQ(cap.text(), "Fractional upsampling not implemented yet\n");
        continue;
      }
      select_at(level, select_upsampler, f.rec.st);
      EXPECT_EQ(m.upsample_rows[0], upsample_full_size);
      EXPECT_EQ(m.upsample_rows[1], expected);
      EXPECT_EQ(m.upsample_rows[3], nullptr);
      EXPECT_EQ(m.init_upsampler, do_nothing);
      EXPECT_EQ(m.term_upsampler, do_nothing);
    }
}

TEST(Upsample, CositedChromaIsRejected) {
  upsample_fixture f(1, 1, 2, 2);
  f.rec.st.ccir601_sampling = 1;
  message_capture cap;
  EXPECT_THROW(select_upsampler(f.rec.st), fatal_exit);
  EXPECT_EQ(cap.text(), "CCIR601 upsampling not implemented yet\n");
}

TEST(Upsample, FullSizeCopiesTheUnit) {
  upsample_fixture f(1, 2, 1, 2);
  rows in({{1, 2, 3}, {4, 5, 6}}), out(2, 4);
  upsample_full_size(f.rec.st, 1, 3, 2, 4, 2, nullptr, in.get(), nullptr,
                     out.get());
  EXPECT_EQ(out.data[0], (std::vector<sample>{1, 2, 3, 0xEE}));
  EXPECT_EQ(out.data[1], (std::vector<sample>{4, 5, 6, 0xEE}));
}

TEST(Upsample, DoubleWidthTriangleFilter) {
  upsample_fixture f(1, 1, 2, 1);
  rows in({{10, 20, 30, 30, 30, 30, 40, 50}}), out(1, 16);
  upsample_double_width(f.rec.st, 1, 8, 1, 16, 1, nullptr,
                                             in.get(), nullptr, out.get());
  EXPECT_EQ(out.data[0], (std::vector<sample>{10, 13, 18, 23, 28, 30, 30, 30,
                                              30, 30, 30, 33, 38, 43, 48, 50}));
}

TEST(Upsample, DoubleBothPicksNeighbourRows) {
  upsample_fixture f(1, 2, 2, 4);
  // Flat columns: each output is (12 * cur + 4 * neighbour + 8) >> 4.
  rows above({{200, 200}, {0, 0}}), cur({{16, 16}, {32, 32}}),
      below({{64, 64}, {200, 200}}), out(4, 4);
  upsample_double_both(best_kernel_level())(
      f.rec.st, 1, 2, 2, 4, 4, above.get(), cur.get(), below.get(), out.get());
  EXPECT_EQ(out.data[0], (std::vector<sample>(4, 12)));  // above[1]
  EXPECT_EQ(out.data[1], (std::vector<sample>(4, 20)));  // current[1]
  EXPECT_EQ(out.data[2], (std::vector<sample>(4, 28)));  // current[0]
  EXPECT_EQ(out.data[3], (std::vector<sample>(4, 40)));  // below[0]
}

TEST(Upsample, DoubleBothHorizontalWeightsAndRounding) {
  upsample_fixture f(1, 1, 2, 2);
  rows above({{16, 16}}), cur({{0, 160}}), below({{80, 80}}), out(2, 4);
  upsample_double_both(best_kernel_level())(
      f.rec.st, 1, 2, 1, 4, 2, above.get(), cur.get(), below.get(), out.get());
  // Column sums 16, 496 (upper) and 80, 560 (lower); every value ends in .5
  // before the shift and rounds down.
  EXPECT_EQ(out.data[0], (std::vector<sample>{4, 34, 94, 124}));
  EXPECT_EQ(out.data[1], (std::vector<sample>{20, 50, 110, 140}));
}

// The edge columns of the 2:1 filter in both directions, in every form.
// The current row is 0, so the column sums are the neighbour rows: above
// 2, 18, 10 ... 10, 18, 2 and below 18, 2, 10 ... 10, 2, 18. Every edge
// output then sits exactly on a rounding step (4 x 2 + 8 = 16,
// 3 x 2 + 18 + 8 = 32, 3 x 18 + 2 + 8 = 64, 4 x 18 + 8 = 80), and so does
// every inner one between sums of 10 (3 x 10 + 10 + 8 = 48): a rounding
// constant of 7 at either edge, or an edge taking the wrong column's sum,
// changes a byte. Widths 1 and 2 have only edges (width 2: above 2, 18 and
// below 18, 2, not mirrored); the others run the vector groups and end in
// each possible remainder.
TEST(Upsample, DoubleBothEdgeColumnsRoundHalvesUp) {
  std::vector<upsample_routine*> forms;
  for (kernel_level level : kernel_levels_here())
    forms.push_back(upsample_double_both(level));
  const struct {
    int w;
    std::vector<sample> upper_edge, lower_edge;  // first samples; mirrored
  } cases[] = {{1, {1, 1}, {5, 5}},
               {2, {1, 2, 4, 5}, {5, 4, 2, 1}},
               {6, {1, 2, 4, 4, 3, 3}, {5, 4, 2, 1, 2, 3}},
               {17, {1, 2, 4, 4, 3, 3}, {5, 4, 2, 1, 2, 3}},
               {18, {1, 2, 4, 4, 3, 3}, {5, 4, 2, 1, 2, 3}},
               {19, {1, 2, 4, 4, 3, 3}, {5, 4, 2, 1, 2, 3}},
               {26, {1, 2, 4, 4, 3, 3}, {5, 4, 2, 1, 2, 3}},
               {34, {1, 2, 4, 4, 3, 3}, {5, 4, 2, 1, 2, 3}},
               {41, {1, 2, 4, 4, 3, 3}, {5, 4, 2, 1, 2, 3}}};
  for (std::size_t k = 0; k < forms.size(); k++)
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "form " << k << " width " << c.w);
      const std::size_t w = static_cast<std::size_t>(c.w);
      std::vector<sample> up(w, 10), down(w, 10);
      up[0] = up[w - 1] = 2;
      down[0] = down[w - 1] = 18;
      if (w == 2) {
        up[1] = 18;
        down[1] = 2;
      } else if (w > 2) {
        up[1] = up[w - 2] = 18;
        down[1] = down[w - 2] = 2;
      }
      rows above({up}), cur(1, w, 0), below({down}), out(2, 2 * w);
      upsample_fixture f(1, 1, 2, 2);
      forms[k](f.rec.st, 1, c.w, 1, 2 * c.w, 2, above.get(), cur.get(),
               below.get(), out.get());
      // Inner outputs are 3; the edge samples as listed, mirrored at the end.
      std::vector<sample> upper(2 * w, 3), lower(2 * w, 3);
      if (w == 2) {
        upper = c.upper_edge;
        lower = c.lower_edge;
      } else {
        for (std::size_t i = 0; i < c.upper_edge.size() && i < w; i++) {
          upper[i] = upper[2 * w - 1 - i] = c.upper_edge[i];
          lower[i] = lower[2 * w - 1 - i] = c.lower_edge[i];
        }
      }
      EXPECT_EQ(out.data[0], upper);
      EXPECT_EQ(out.data[1], lower);
    }
}

TEST(Upsample, DoubleBothKeepsFlatAreasFlat) {
  upsample_fixture f(1, 2, 2, 4);
  const std::size_t w = 16;
  rows above(2, w, 77), cur(2, w, 77), below(2, w, 77), out(4, 2 * w);
  upsample_double_both(best_kernel_level())(f.rec.st, 1, 16, 2, 32, 4,
                                            above.get(), cur.get(), below.get(),
                                            out.get());
  for (auto& r : out.data) EXPECT_EQ(r, std::vector<sample>(2 * w, 77));
}

TEST(Upsample, ReplicateRepeatsSamplesAndRows) {
  struct row {
    int h, v, big_h, big_v;
    std::vector<std::vector<sample>> in, expected;
  };
  const row rows_[] = {
      {1, 1, 4, 1, {{1, 2}}, {{1, 1, 1, 1, 2, 2, 2, 2}}},
      {1, 1, 1, 2, {{7, 8}}, {{7, 8}, {7, 8}}},
      {1,
       2,
       3,
       4,
       {{1, 2}, {3, 4}},
       {{1, 1, 1, 2, 2, 2},
        {1, 1, 1, 2, 2, 2},
        {3, 3, 3, 4, 4, 4},
        {3, 3, 3, 4, 4, 4}}},
  };
  for (const row& r : rows_) {
    SCOPED_TRACE(r.big_h);
    upsample_fixture f(r.h, r.v, r.big_h, r.big_v);
    rows in(r.in),
        out(static_cast<int>(r.expected.size()), r.expected[0].size());
    upsample_replicate(f.rec.st, 1, static_cast<std::int32_t>(r.in[0].size()),
                       r.v, static_cast<std::int32_t>(r.expected[0].size()),
                       r.big_v, nullptr, in.get(), nullptr, out.get());
    EXPECT_EQ(out.data, r.expected);
  }
}

// The 2:1 filter in both directions (8 or 16 inner columns at a time with
// SSE2, 16 with AVX2 where the processor has it) against its
// one-column-at-a-time twin, for every input width from 1 to 100 (vector
// groups and the rest) and one or two rows per unit, on random, all-0,
// all-255 and alternating 0/255 rows; the bytes beyond the output width
// must stay as they were, and nothing beyond the input width is read.
TEST(Upsample, DoubleBothFormsAgreeWithThePlainTwin) {
  std::mt19937 rng(11);
  struct pair {
    upsample_routine* fast;
    upsample_routine* plain;
  };
  std::vector<pair> filters;
  for (kernel_level level : fast_kernel_levels_here())
    filters.push_back(
        {upsample_double_both(level), upsample_double_both_plain});
  for (std::size_t k = 0; k < filters.size(); k++)
    for (int pattern = 0; pattern < 4; pattern++)
      for (int v = 1; v <= 2; v++)
        for (int w = 1; w <= 100; w++) {
          const pair& filter = filters[k];
          SCOPED_TRACE(testing::Message() << "filter " << k << " pattern "
                                          << pattern << " v " << v << " w "
                                          << w);
          // Input rows exactly w wide, so that the sanitizer build sees
          // any read beyond them.
          const std::size_t width = static_cast<std::size_t>(w);
          rows above(2, width), cur(2, width), below(2, width);
          for (rows* r : {&above, &cur, &below})
            for (auto& line : r->data)
              for (std::size_t x = 0; x < width; x++)
                line[x] = pattern == 0   ? static_cast<sample>(rng())
                          : pattern == 1 ? 0
                          : pattern == 2 ? 255
                                         : static_cast<sample>((x & 1) * 255);
          upsample_fixture f(1, v, 2, 2 * v);
          rows got(4, 2 * width + 9), want(4, 2 * width + 9);
          filter.fast(f.rec.st, 1, w, v, 2 * w, 2 * v, above.get(), cur.get(),
                      below.get(), got.get());
          filter.plain(f.rec.st, 1, w, v, 2 * w, 2 * v, above.get(), cur.get(),
                       below.get(), want.get());
          ASSERT_EQ(got.data, want.data);
        }
}

}  // namespace
