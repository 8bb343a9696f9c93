#include "quantize/two_pass.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "decoder/selectors.h"
#include "tests/support/kernel_levels.h"
#include "tests/support/stage_harness.h"

namespace {

using pixel = std::array<int, 3>;  // Y, Cb, Cr

// A histogram (or cache) of 64 blocks owned by the test.
struct test_histogram : histogram_cells {
  std::uint16_t& at(int c0, int c1, int c2) { return blocks[c0][c1 * 32 + c2]; }
};

// --- stubs of the other stages --------------------------------------------

struct stage_log {
  int colormap_calls = 0;
  int colormap_count = 0;
  std::vector<std::vector<sample>> written;  // index rows, in order
};
stage_log seen;

// The image the stub row source hands to the mapper, one row per strip.
std::vector<std::vector<pixel>> replay_image;

void receive(decoder_state& st, int count, sample_array colormap) {
  seen.colormap_calls++;
  seen.colormap_count = count;
  EXPECT_EQ(st.colormap, colormap);
  EXPECT_EQ(st.colormap_size, count);
}

void write_rows(decoder_state& st, int rows, sample_image image) {
  for (int r = 0; r < rows; r++)
    seen.written.emplace_back(image[0][r], image[0][r] + st.image_width);
}

// Hands every row of replay_image to the mapper in a strip of its own.
void replay_rows(decoder_state& st, row_processor* processor) {
  for (const auto& line : replay_image) {
    std::vector<sample> planes[3];
    for (const pixel& px : line)
      for (int c = 0; c < 3; c++) planes[c].push_back(px[c]);
    sample_row rows[3] = {planes[0].data(), planes[1].data(), planes[2].data()};
    sample_array image[3] = {rows, rows + 1, rows + 2};
    std::vector<sample> out(line.size(), 0xEE);
    sample_row out_row = out.data();
    processor(st, 1, image, &out_row);
  }
}

// The one-pass harness records made two-pass, with the stubs.
struct two_pass_records : test_records {
  two_pass_records(int colors, bool dither, std::int32_t width) {
    set_up_one_pass(*this, 3, colors, dither, width);
    st.source_colorspace = colorspace_ycbcr;
    st.do_two_pass = 1;
    methods.receive_colormap = receive;
    methods.write_pixel_rows = write_rows;
    seen = {};
    select_two_pass_quantizer(st);
  }

  // The first pass over an image of width st.image_width, in one call.
  void prescan(const std::vector<pixel>& pixels) {
    const std::size_t height = pixels.size() / st.image_width;
    std::vector<sample> planes[3];
    for (const pixel& px : pixels)
      for (int c = 0; c < 3; c++) planes[c].push_back(px[c]);
    std::vector<sample_row> rows[3];
    for (int c = 0; c < 3; c++)
      for (std::size_t r = 0; r < height; r++)
        rows[c].push_back(planes[c].data() + r * st.image_width);
    sample_array image[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
    methods.prescan_rows(st, static_cast<int>(height), image, nullptr);
  }

  pixel color(int i) const {
    return {st.colormap[0][i], st.colormap[1][i], st.colormap[2][i]};
  }
};

TEST(TwoPassQuantizer, ColorCountLimits) {
  struct row {
    int colors;
    const char* message;  // null: accepted
  } rows[] = {
      {7, "Cannot request less than 8 quantized colors\n"},
      {8, nullptr},
      {256, nullptr},
      {257, "Cannot request more than 256 quantized colors\n"},
  };
  for (const row& r : rows) {
    two_pass_records rec(r.colors, true, 4);
    message_capture capture;
    if (r.message) {
      EXPECT_THROW(rec.methods.init_quantizer(rec.st), fatal_exit);
      EXPECT_EQ(capture.text(), r.message);
    } else {
      rec.methods.init_quantizer(rec.st);
      EXPECT_EQ(rec.st.pass_count, 1);
      EXPECT_EQ(capture.text(), "");
    }
  }
}

// One flat colour: one box, the representative point of its cell, index 0
// for every pixel, rows written by the mapper.
TEST(TwoPassQuantizer, FlatImageGivesOneColor) {
  for (bool dither : {false, true}) {
    two_pass_records rec(256, dither, 3);
    rec.sys.verbosity = 1;
    rec.methods.init_quantizer(rec.st);
    rec.prescan(std::vector<pixel>(6, {77, 140, 200}));
    replay_image.assign(2, std::vector<pixel>(3, {77, 140, 200}));
    message_capture capture;
    rec.methods.quantize_second_pass(rec.st, replay_rows);
    EXPECT_EQ(capture.text(), "Selected 1 colors for quantization\n");
    EXPECT_EQ(seen.colormap_calls, 1);
    EXPECT_EQ(seen.colormap_count, 1);
    EXPECT_EQ(rec.color(0), (pixel{78, 140, 204}));
    EXPECT_EQ(seen.written,
              std::vector<std::vector<sample>>(2, std::vector<sample>(3, 0)));
  }
}

TEST(TwoPassQuantizer, OnePassEntryRefuses) {
  two_pass_records rec(256, false, 1);
  message_capture capture;
  EXPECT_THROW(rec.methods.quantize_rows(rec.st, 0, nullptr, nullptr),
               fatal_exit);
  EXPECT_EQ(capture.text(), "Should not get here!\n");
}

// Colormap P = (2, 4, 4), Q = (254, 252, 252); grey 120 dithered over two
// rows of two, one row per strip. Row 0 runs left to right: P (error 118,
// 116, 116), then 120 + 52 -> Q (error -82). Row 1 runs right to left: its
// first pixel gets (118 - 5 * 82 + 8) >> 4 = -18 on Y: 102 -> P; the last
// 120 + 65 -> Q.
TEST(TwoPassQuantizer, DitherSerpentine) {
  two_pass_records rec(8, true, 2);
  rec.methods.init_quantizer(rec.st);
  rec.prescan({{2, 4, 4}, {254, 252, 252}});
  replay_image.assign(2, std::vector<pixel>(2, {120, 120, 120}));
  rec.methods.quantize_second_pass(rec.st, replay_rows);
  ASSERT_EQ(rec.st.colormap_size, 2);
  EXPECT_EQ(rec.color(0), (pixel{2, 4, 4}));
  EXPECT_EQ(rec.color(1), (pixel{254, 252, 252}));
  EXPECT_EQ(seen.written, (std::vector<std::vector<sample>>{{0, 1}, {1, 0}}));
}

// Against Floyd-Steinberg written plainly over a 2-D error image, with
// the nearest colour searched over the whole colormap for the cell of the
// corrected pixel (lower index on ties), on a random image.
TEST(TwoPassQuantizer, DitherMatchesPlainFloydSteinberg) {
  const int width = 9, height = 6;
  std::mt19937 random(99);
  std::vector<pixel> pixels;
  for (int i = 0; i < width * height; i++)
    pixels.push_back({static_cast<int>(random() % 256),
                      static_cast<int>(random() % 256),
                      static_cast<int>(random() % 256)});
  two_pass_records rec(8, true, width);
  rec.methods.init_quantizer(rec.st);
  rec.prescan(pixels);
  replay_image.clear();
  for (int y = 0; y < height; y++)
    replay_image.emplace_back(pixels.begin() + y * width,
                              pixels.begin() + (y + 1) * width);
  rec.methods.quantize_second_pass(rec.st, replay_rows);
  const int size = rec.st.colormap_size;
  ASSERT_EQ(size, 8);
  std::vector<std::vector<pixel>> acc(height + 1,
                                      std::vector<pixel>(width + 2));
  for (int y = 0; y < height; y++) {
    const int dir = y % 2 ? -1 : 1;
    for (int k = 0; k < width; k++) {
      const int x = dir > 0 ? k : width - 1 - k;
      pixel v;
      for (int c = 0; c < 3; c++) {
        v[c] = replay_image[y][x][c] + ((acc[y][x + 1][c] + 8) >> 4);
        v[c] = v[c] < 0 ? 0 : v[c] > 255 ? 255 : v[c];
      }
      const pixel cell = {(v[0] >> 2) * 4 + 2, (v[1] >> 3) * 8 + 4,
                          (v[2] >> 3) * 8 + 4};
      int best = 0, best_dist = INT32_MAX;
      for (int i = 0; i < size; i++) {
        const pixel m = rec.color(i);
        const int d = 4 * (cell[0] - m[0]) * (cell[0] - m[0]) +
                      (cell[1] - m[1]) * (cell[1] - m[1]) +
                      (cell[2] - m[2]) * (cell[2] - m[2]);
        if (d < best_dist) best_dist = d, best = i;
      }
      ASSERT_EQ(seen.written[y][x], best) << x << "," << y;
      for (int c = 0; c < 3; c++) {
        const int err = v[c] - rec.color(best)[c];
        acc[y][x + 1 + dir][c] += 7 * err;
        acc[y + 1][x + 1 - dir][c] += 3 * err;
        acc[y + 1][x + 1][c] += 5 * err;
        acc[y + 1][x + 1 + dir][c] += err;
      }
    }
  }
}

// Counters stop at 65535, and a saturated cell weighs no more than that;
// the sums of a box of many full cells need more than 32 bits.
TEST(TwoPassQuantizer, SaturatedCellsAndLargeBoxes) {
  test_histogram h;
  std::vector<sample> y(100000, 1), cb(100000, 4), cr(100000, 4);
  count_cells(h.blocks, y.data(), cb.data(), cr.data(), 100000);
  count_cells(h.blocks, y.data(), cb.data(), cr.data(), 100000);
  EXPECT_EQ(h.at(0, 0, 0), 65535);
  h.at(1, 0, 0) = 65535;
  sample color[3];
  box_color(h.blocks, {{0, 0, 0}, {1, 0, 0}, 2}, color);
  // (65535 * 2 + 65535 * 6 + 65535) / 131070 = 4.5, truncated.
  EXPECT_EQ(color[0], 4);

  test_histogram full;  // Y planes 62 and 63 full: 134 million pixels
  for (int c0 = 62; c0 < 64; c0++)
    for (int c1 = 0; c1 < 32; c1++)
      for (int c2 = 0; c2 < 32; c2++) full.at(c0, c1, c2) = 65535;
  box_color(full.blocks, {{62, 0, 0}, {63, 31, 31}, 2048}, color);
  EXPECT_EQ(color[0], 252);
  EXPECT_EQ(color[1], 128);
  EXPECT_EQ(color[2], 128);
}

struct box_bounds {
  int c0min, c0max, c1min, c1max, c2min, c2max;
  bool operator==(const box_bounds&) const = default;
};
box_bounds bounds(const color_box& b) {
  return {b.min[0], b.max[0], b.min[1], b.max[1], b.min[2], b.max[2]};
}

TEST(TwoPassQuantizer, MedianCutTies) {
  struct row {
    std::vector<pixel> cells;  // non-empty cells, count 1 each
    int colors;
    int box;  // the box to check
    box_bounds expected;
  } rows[] = {
      // Two equal boxes of two cells after the first cut; by size
      // (3 colours) and by population (4), the earlier box is split.
      {{{0, 0, 0}, {0, 0, 1}, {63, 0, 0}, {63, 0, 1}},
       3,
       2,
       {0, 0, 0, 0, 1, 1}},
      {{{0, 0, 0}, {0, 0, 1}, {63, 0, 0}, {63, 0, 1}},
       4,
       2,
       {0, 0, 0, 0, 1, 1}},
      // Equal extents on Y and Cb: Y is cut, (1, 1, 0) goes alone.
      {{{0, 0, 0}, {0, 1, 0}, {1, 1, 0}}, 2, 1, {1, 1, 1, 1, 0, 0}},
      // Equal extents on Cb and Cr: Cb is cut, (0, 1, 1) goes alone.
      {{{0, 0, 0}, {0, 0, 1}, {0, 1, 1}}, 2, 1, {0, 0, 1, 1, 1, 1}},
  };
  for (const row& r : rows) {
    test_histogram h;
    for (const pixel& c : r.cells) h.at(c[0], c[1], c[2]) = 1;
    std::vector<color_box> boxes(r.colors);
    ASSERT_EQ(median_cut(h.blocks, boxes.data(), r.colors), r.colors);
    EXPECT_EQ(bounds(boxes[r.box]), r.expected) << r.colors;
  }
}

// A dense cube of 16 x 16 x 16 cells and a sparse pair far away. With 256
// colours the pair holds too few cells to be picked while the boxes are
// chosen by population (up to 129 boxes); as the largest box it is the
// first split by size, so its far half is box 129.
TEST(TwoPassQuantizer, PopulationThenSizePhases) {
  test_histogram h;
  for (int c0 = 0; c0 < 16; c0++)
    for (int c1 = 0; c1 < 16; c1++)
      for (int c2 = 0; c2 < 16; c2++) h.at(c0, c1, c2) = 1;
  h.at(63, 31, 0) = 1;
  h.at(63, 31, 31) = 1;
  std::vector<color_box> boxes(256);
  ASSERT_EQ(median_cut(h.blocks, boxes.data(), 256), 256);
  EXPECT_EQ(bounds(boxes[1]), (box_bounds{63, 63, 31, 31, 0, 0}));
  EXPECT_EQ(bounds(boxes[129]), (box_bounds{63, 63, 31, 31, 31, 31}));
  EXPECT_EQ(boxes[0].colorcount, 16);  // 2 x 2 x 4 after its size split
}

// The representative colour rounds to nearest, halves upward, on every
// axis: (sum + T / 2) / T with T / 2 truncated. Each row spreads a box
// over two cells of one axis; T 8 or 16 puts the mean on a half, T 3 with
// the sum one above a multiple of 3 tells T / 2 from (T + 1) / 2.
TEST(TwoPassQuantizer, BoxColorRoundsEachAxis) {
  struct row {
    int axis;
    int low_count, high_count;  // in cells 0 and 1 of the axis
    sample expected[3];
  } rows[] = {
      {0, 7, 1, {3, 4, 4}},   // Y (14 + 6) / 8 = 2.5
      {0, 2, 1, {3, 4, 4}},   // Y (4 + 6) / 3 = 3.33
      {1, 15, 1, {2, 5, 4}},  // Cb (60 + 12) / 16 = 4.5
      {1, 1, 2, {2, 9, 4}},   // Cb (4 + 24) / 3 = 9.33
      {2, 15, 1, {2, 4, 5}},  // Cr
      {2, 1, 2, {2, 4, 9}},   // Cr
  };
  for (const row& r : rows) {
    test_histogram h;
    int high[3] = {0, 0, 0};
    high[r.axis] = 1;
    h.at(0, 0, 0) = static_cast<std::uint16_t>(r.low_count);
    h.at(high[0], high[1], high[2]) = static_cast<std::uint16_t>(r.high_count);
    sample color[3];
    box_color(h.blocks, {{0, 0, 0}, {high[0], high[1], high[2]}, 2}, color);
    for (int c = 0; c < 3; c++)
      EXPECT_EQ(color[c], r.expected[c])
          << "axis " << r.axis << ", counts " << r.low_count << "/"
          << r.high_count << ", component " << c;
  }
}

// The pruning of an update box keeps a candidate whose nearest distance
// equals the limit (the smallest farthest distance). For update box
// (0, 0, 0), entry 1 = (2, 4, 4) lies at its first cell and is farthest
// from cell (7, 3, 3) = (30, 28, 28): (2 * 28)^2 + 24^2 + 24^2 = 4288, the
// limit. Entry 0 = (58, 52, 52) lies beyond that cell, at the same
// distance 4288, which is also its nearest distance from the box: kept,
// it ties there and wins as the lower index.
TEST(TwoPassQuantizer, UpdateBoxKeepsCandidateAtTheLimit) {
  std::vector<sample> rows[3] = {{58, 2}, {52, 4}, {52, 4}};
  sample_row ycc[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
  test_histogram cache;
  fill_update_box(cache.blocks, ycc, 2, 0, 0, 0);
  EXPECT_EQ(cache.at(7, 3, 3), 1);  // entry 0
  EXPECT_EQ(cache.at(0, 0, 0), 2);  // entry 1 elsewhere
  EXPECT_EQ(cache.at(7, 3, 2), 2);
}

// Every cell of the cache against a search over the whole colormap with
// the same metric and the lower index winning ties.
TEST(TwoPassQuantizer, CacheMatchesNearestColor) {
  std::mt19937 random(12345);
  std::vector<std::vector<pixel>> colormaps = {
      {{2, 0, 4}, {2, 8, 4}},  // equal distances from cell (0, 0, 0)
      {{2, 8, 4}, {2, 0, 4}},
      {{128, 128, 128}},
  };
  for (int size : {5, 256}) {
    std::vector<pixel> map;
    for (int i = 0; i < size; i++)
      map.push_back({static_cast<int>(random() % 256),
                     static_cast<int>(random() % 256),
                     static_cast<int>(random() % 256)});
    for (int i = size / 2; i < size; i += 7) map[i] = map[i - size / 2];
    colormaps.push_back(map);
  }
  for (const auto& map : colormaps) {
    const int size = static_cast<int>(map.size());
    std::vector<sample> rows[3];
    for (const pixel& px : map)
      for (int c = 0; c < 3; c++) rows[c].push_back(px[c]);
    sample_row ycc[3] = {rows[0].data(), rows[1].data(), rows[2].data()};
    test_histogram cache;
    for (int c0 = 0; c0 < 64; c0++)
      for (int c1 = 0; c1 < 32; c1++)
        for (int c2 = 0; c2 < 32; c2++) {
          if (cache.at(c0, c1, c2) == 0)
            fill_update_box(cache.blocks, ycc, size, c0, c1, c2);
          const int y = 4 * c0 + 2, cb = 8 * c1 + 4, cr = 8 * c2 + 4;
          int best = 0, best_dist = INT32_MAX;
          for (int i = 0; i < size; i++) {
            const int d = 4 * (y - map[i][0]) * (y - map[i][0]) +
                          (cb - map[i][1]) * (cb - map[i][1]) +
                          (cr - map[i][2]) * (cr - map[i][2]);
            if (d < best_dist) best_dist = d, best = i;
          }
          ASSERT_EQ(cache.at(c0, c1, c2), best + 1)
              << "cell " << c0 << "," << c1 << "," << c2 << " of " << size;
        }
  }
}

// Rows of runs through three cells (A, B, C, A, ...; each run `run`
// pixels long, starting `offset` pixels into the row) counted on top of
// counters that start at `start`: runs of 16 and more inside and across
// groups of 16 pixels, short runs, and counters that reach 65535 in the
// middle of a run, among them one cell passing 65535 in a single row. The
// fast prescan gives the plain twin's histogram and the exact counts.
TEST(TwoPassQuantizer, PrescanRunsAndSaturation) {
  struct run_case {
    int width, run, offset;
    std::uint16_t start;
  };
  const run_case cases[] = {
      {70000, 70000, 0, 0},  // one cell, 70000 pixels: stops at 65535
      {100, 16, 0, 65530},  {100, 16, 5, 65520}, {333, 5, 2, 65500},
      {64, 32, 0, 0},       {47, 1, 0, 65534},   {1000, 17, 9, 65000},
      {48, 48, 0, 65533},   {35, 3, 1, 7},
  };
  const int cell[3][3] = {{5, 7, 9}, {5, 7, 10}, {40, 0, 31}};
  for (const run_case& c : cases) {
    std::vector<sample> planes[3];
    int count[3] = {0, 0, 0};
    for (int x = 0; x < c.width; x++) {
      const int k = ((x + c.offset) / c.run) % 3;
      count[k]++;
      planes[0].push_back(static_cast<sample>(4 * cell[k][0] + 3));
      planes[1].push_back(static_cast<sample>(8 * cell[k][1] + 7));
      planes[2].push_back(static_cast<sample>(8 * cell[k][2]));
    }
    // Blocks in storage order (one run of cells, as the prescan allocates
    // them) and in reverse order (the fast form's other way to a cell).
    for (bool reversed : {false, true}) {
      test_histogram fast_hist, plain_hist;
      for (test_histogram* h : {&fast_hist, &plain_hist}) {
        if (reversed)
          for (int i = 0; i < 64; i++)
            h->blocks[i] = h->cells.data() + (63 - i) * histogram_block_entries;
        for (const auto& k : cell) h->at(k[0], k[1], k[2]) = c.start;
      }
      count_cells(fast_hist.blocks, planes[0].data(), planes[1].data(),
                  planes[2].data(), c.width);
      count_cells_plain(plain_hist.blocks, planes[0].data(), planes[1].data(),
                        planes[2].data(), c.width);
      ASSERT_EQ(fast_hist.cells, plain_hist.cells)
          << c.width << "/" << c.run << (reversed ? " reversed" : "");
      for (int k = 0; k < 3; k++) {
        const int want =
            c.start + count[k] < 65535 ? c.start + count[k] : 65535;
        EXPECT_EQ(fast_hist.at(cell[k][0], cell[k][1], cell[k][2]), want)
            << c.width << "/" << c.run << " cell " << k;
      }
    }
  }
}

// Random samples that often sit at the ends of the range, so that the
// corrected values run into both clamps.
sample random_sample(std::mt19937& random) {
  const int pick = static_cast<int>(random() % 10);
  if (pick < 2) return 0;
  if (pick < 4) return 255;
  if (pick < 6) return static_cast<sample>(random() % 8);
  return static_cast<sample>(random() % 256);
}

// The fast prescan and mappers against their plain twins: the same
// histogram, index rows, error arrays (pads included) and cache, on random
// images of several widths (1 and odd ones among them) over serpentine
// rows, with random colormaps of several sizes.
TEST(TwoPassQuantizer, FastRoutinesMatchPlainTwins) {
  std::mt19937 random(2024);
  const sample* clamp = clamp_table();
  for (int width : {1, 2, 3, 7, 64, 333})
    for (int colors : {1, 2, 9, 64, 256}) {
      const int height = 7;
      std::vector<sample> planes[3];
      for (auto& plane : planes)
        for (int i = 0; i < width * height; i++)
          plane.push_back(random_sample(random));
      auto row = [&](int c, int r) { return planes[c].data() + r * width; };

      test_histogram fast_hist, plain_hist;
      for (int r = 0; r < height; r++) {
        count_cells(fast_hist.blocks, row(0, r), row(1, r), row(2, r), width);
        count_cells_plain(plain_hist.blocks, row(0, r), row(1, r), row(2, r),
                          width);
      }
      ASSERT_EQ(fast_hist.cells, plain_hist.cells) << width;

      std::vector<sample> map[3];
      for (auto& m : map)
        for (int i = 0; i < colors; i++) m.push_back(random_sample(random));
      sample_row ycc[3] = {map[0].data(), map[1].data(), map[2].data()};
      for (bool dither : {false, true}) {
        test_histogram fast_cache, plain_cache;
        auto fast = std::make_unique<mapper_tables>();
        auto plain = std::make_unique<mapper_tables>();
        build_mapper_tables(fast_cache.blocks, ycc, colors, clamp, *fast);
        build_mapper_tables(plain_cache.blocks, ycc, colors, clamp, *plain);
        // Array A cleared, B as allocated (any bytes), in both runs.
        std::vector<std::int16_t> fast_a(3 * (width + 2), 0),
            fast_b(3 * (width + 2), 0x5A5A);
        std::vector<std::int16_t> plain_a = fast_a, plain_b = fast_b;
        for (int r = 0; r < height; r++) {
          std::vector<sample> fast_out(width, 0xEE), plain_out(width, 0xEE);
          const bool reverse = r % 2;
          if (dither) {
            dither_row(*fast, row(0, r), row(1, r), row(2, r), fast_out.data(),
                       width, reverse, reverse ? fast_b.data() : fast_a.data(),
                       reverse ? fast_a.data() : fast_b.data());
            dither_row_plain(*plain, row(0, r), row(1, r), row(2, r),
                             plain_out.data(), width, reverse,
                             reverse ? plain_b.data() : plain_a.data(),
                             reverse ? plain_a.data() : plain_b.data());
          } else {
            map_row(*fast, row(0, r), row(1, r), row(2, r), fast_out.data(),
                    width);
            map_row_plain(*plain, row(0, r), row(1, r), row(2, r),
                          plain_out.data(), width);
          }
          ASSERT_EQ(fast_out, plain_out)
              << "width " << width << ", " << colors << " colours, row " << r
              << (dither ? ", dithered" : "");
          ASSERT_EQ(fast_a, plain_a) << width << " " << colors << " " << r;
          ASSERT_EQ(fast_b, plain_b) << width << " " << colors << " " << r;
        }
        ASSERT_EQ(fast_cache.cells, plain_cache.cells)
            << width << " " << colors;
      }
    }
}


// ---- the second pass with the GIF writer ----------------------------------

// The image of the second-pass runs below and the strip height its row
// source hands over (a row source is a plain routine, so they are kept
// here).
struct strip_feed {
  std::vector<sample> planes[3];
  int width = 0;
  int height = 0;
  int strip = 1;
  std::vector<sample> out;  // strip rows, reused for every strip
} feed;

void feed_strips(decoder_state& st, row_processor* processor) {
  std::vector<sample_row> out_rows;
  for (int r = 0; r < feed.strip; r++)
    out_rows.push_back(feed.out.data() +
                       static_cast<std::size_t>(r) * feed.width);
  for (int row = 0; row < feed.height; row += feed.strip) {
    const int n = feed.height - row < feed.strip ? feed.height - row
                                                 : feed.strip;
    std::vector<sample_row> in[3];
    for (int c = 0; c < 3; c++)
      for (int r = 0; r < n; r++)
        in[c].push_back(feed.planes[c].data() +
                        static_cast<std::size_t>(row + r) * feed.width);
    sample_array rows[3] = {in[0].data(), in[1].data(), in[2].data()};
    processor(st, n, rows, out_rows.data());
  }
}

enum class second_pass_form { plain, fast_written, fast_compressing };

// The GIF file of a two-pass quantized image: prescan, colour choice and
// the second pass with the GIF writer, through the given form.
std::vector<std::uint8_t> quantized_gif(second_pass_form form, bool dither) {
  std::FILE* f = std::tmpfile();
  std::vector<std::uint8_t> bytes;
  {
    test_records rec(nullptr, f);
    decoder_state& st = rec.st;
    st.image_width = feed.width;
    st.image_height = feed.height;
    st.output_colorspace = colorspace_rgb;
    st.converted_components = 3;
    st.output_components = 1;
    st.desired_colors = 256;
    st.do_two_pass = 1;
    st.do_dither = dither;
    st.clamp_table = clamp_table();
    rec.methods.convert_colors = [](decoder_state&, int rows, std::int32_t cols,
                                    sample_image in, sample_image out) {
      for (int c = 0; c < 3; c++)
        for (int r = 0; r < rows; r++)
          std::memcpy(out[c][r], in[c][r], static_cast<std::size_t>(cols));
    };
    // The plain form: the plain twins of the mappers and the compressor.
    std::optional<kernel_level_cap_scope> cap;
    if (form == second_pass_form::plain) cap.emplace(kernel_level::plain);
    select_gif_writer(st);
    select_two_pass_quantizer(st);
    if (form == second_pass_form::fast_written)
      rec.methods.index_compressor = no_index_compressor;
    rec.methods.init_output(st);
    rec.methods.init_quantizer(st);
    feed.out.assign(static_cast<std::size_t>(feed.strip) * feed.width, 0);
    const int strip = feed.strip;
    feed.strip = 1;  // the prescan in single rows
    feed_strips(st, rec.methods.prescan_rows);
    feed.strip = strip;
    rec.methods.quantize_second_pass(st, feed_strips);
    rec.methods.term_quantizer(st);
    rec.methods.term_output(st);
  }
  std::fflush(f);
  std::rewind(f);
  int ch;
  while ((ch = std::fgetc(f)) != EOF) bytes.push_back(static_cast<std::uint8_t>(ch));
  std::fclose(f);
  return bytes;
}

// The fast second pass with the writer's compressor handed over (the
// mapper compresses the row before while it maps the next) writes the same
// file as the plain twins and as the fast mappers handing their rows to
// write_pixel_rows: for strips of one row (each overwrites the row still
// waiting), of three and of eight rows, a last strip shorter than the
// others, widths of one pixel and more, and enough noise to fill the
// string table.
TEST(TwoPassQuantizer, CompressingSecondPassWritesTheSameFile) {
  std::mt19937 random(77);
  const struct {
    int width, height;
  } sizes[] = {{1, 9}, {2, 5}, {301, 43}};
  for (const auto& size : sizes)
    for (int strip : {1, 3, 8})
      for (bool dither : {false, true}) {
        feed.width = size.width;
        feed.height = size.height;
        feed.strip = strip;
        for (auto& plane : feed.planes) {
          plane.clear();
          for (int i = 0; i < size.width * size.height; i++)
            plane.push_back(random_sample(random));
        }
        const auto plain = quantized_gif(second_pass_form::plain, dither);
        if (size.width > 100) {
          ASSERT_GT(plain.size(), 9000u);  // over 4096 codes: a clear code
        }
        const std::string what = std::to_string(size.width) + "x" +
                                 std::to_string(size.height) + ", strips of " +
                                 std::to_string(strip) +
                                 (dither ? ", dithered" : "");
        EXPECT_EQ(quantized_gif(second_pass_form::fast_written, dither), plain)
            << what;
        EXPECT_EQ(quantized_gif(second_pass_form::fast_compressing, dither),
                  plain)
            << what;
      }
}

}  // namespace
