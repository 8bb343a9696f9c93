#include "quantize/one_pass.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/selectors.h"
#include "tests/support/kernel_levels.h"
#include "tests/support/one_pass_gif.h"
#include "tests/support/records.h"
#include "tests/support/stage_harness.h"

namespace {

// What the stub writer saw when the colormap arrived.
struct received {
  int calls = 0;
  int count = 0;
  sample_array colormap = nullptr;
  sample_array state_colormap = nullptr;
  std::int32_t state_size = 0;
};
received got;

void receive(decoder_state& st, int count, sample_array colormap) {
  got.calls++;
  got.count = count;
  got.colormap = colormap;
  got.state_colormap = st.colormap;
  got.state_size = st.colormap_size;
}

// The one-pass harness records, in the given output colour space, with the
// colormap stub, and an image of nc components.
struct one_pass_records : test_records {
  std::vector<std::vector<std::vector<sample>>> planes;  // [c][row][x]
  std::vector<std::vector<sample_row>> rows;
  std::vector<sample_array> image;
  std::vector<std::vector<sample>> out_rows;
  std::vector<sample_row> out;

  one_pass_records(int nc, std::int32_t space, int colors, bool dither) {
    set_up_one_pass(*this, nc, colors, dither, 0);
    st.output_colorspace = space;
    methods.receive_colormap = receive;
    got = {};
  }

  // Image rows: pixels[row][x][c].
  void set_image(const std::vector<std::vector<std::vector<int>>>& pixels) {
    const int height = static_cast<int>(pixels.size());
    st.image_width = static_cast<std::int32_t>(pixels[0].size());
    const int nc = st.component_count;
    planes.assign(nc, std::vector<std::vector<sample>>(
                          height, std::vector<sample>(st.image_width)));
    rows.assign(nc, std::vector<sample_row>(height));
    image.assign(nc, nullptr);
    for (int c = 0; c < nc; c++) {
      for (int r = 0; r < height; r++) {
        for (int x = 0; x < st.image_width; x++)
          planes[c][r][x] = static_cast<sample>(pixels[r][x][c]);
        rows[c][r] = planes[c][r].data();
      }
      image[c] = rows[c].data();
    }
    out_rows.assign(height, std::vector<sample>(st.image_width, 0xEE));
    out.assign(height, nullptr);
    for (int r = 0; r < height; r++) out[r] = out_rows[r].data();
  }

  void start(void (*select)(decoder_state&) = select_one_pass_quantizer) {
    select(st);
    methods.init_quantizer(st);
  }

  // Quantizes rows first..first+count-1 in one call.
  void quantize(int first, int count) {
    std::vector<sample_array> in(image.size());
    for (std::size_t c = 0; c < image.size(); c++) in[c] = image[c] + first;
    methods.quantize_rows(st, count, in.data(), out.data() + first);
  }
};

// A flat grey image of one row holding each input value 0..255 once.
std::vector<std::vector<std::vector<int>>> grey_ramp() {
  std::vector<std::vector<std::vector<int>>> px(1);
  for (int v = 0; v < 256; v++) px[0].push_back({v});
  return px;
}

TEST(OnePassQuantizer, GridCounts) {
  struct row {
    bool rgb;
    int nc;
    int colors;
    std::vector<int> n;
    int size;
  } rows[] = {
      {true, 3, 8, {2, 2, 2}, 8},
      {true, 3, 11, {2, 2, 2}, 8},
      {true, 3, 16, {2, 4, 2}, 16},
      {true, 3, 32, {3, 3, 3}, 27},
      {true, 3, 64, {4, 5, 3}, 60},
      {true, 3, 100, {5, 6, 3}, 90},
      {true, 3, 128, {5, 6, 4}, 120},
      {true, 3, 216, {6, 9, 4}, 216},  // green grows, not 6 x 6 x 6
      {true, 3, 255, {6, 8, 5}, 240},
      {true, 3, 256, {8, 8, 4}, 256},
      // The starting table at its boundaries, after growth.
      {true, 3, 12, {2, 3, 2}, 12},
      {true, 3, 17, {2, 4, 2}, 16},
      {true, 3, 18, {3, 3, 2}, 18},  // not 2, 3, 3
      {true, 3, 23, {3, 3, 2}, 18},
      {true, 3, 24, {3, 4, 2}, 24},
      {true, 3, 26, {3, 4, 2}, 24},
      {true, 3, 27, {3, 3, 3}, 27},
      {true, 3, 35, {3, 3, 3}, 27},
      {true, 3, 36, {3, 4, 3}, 36},     // the scaled root, then blue grows
      {false, 3, 100, {5, 5, 4}, 100},  // one growth pass, in order
      {false, 3, 256, {7, 6, 6}, 252},
      {false, 1, 2, {2}, 2},
      {false, 1, 77, {77}, 77},
      {false, 1, 256, {256}, 256},
      {false, 4, 256, {4, 4, 4, 4}, 256},
      {false, 3, 7, {}, 0},  // fewer than two values per component
      {false, 1, 1, {}, 0},
  };
  for (const row& r : rows) {
    std::int32_t n[4] = {};
    const std::int32_t size = choose_grid_counts(r.colors, r.nc, r.rgb, n);
    EXPECT_EQ(size, r.size) << r.colors << " colors, nc " << r.nc;
    for (std::size_t c = 0; c < r.n.size(); c++)
      EXPECT_EQ(n[c], r.n[c]) << r.colors << " colors, component " << c;
  }
}

// Grid values (the grey colormap) and the first input of every position
// after the first (where the index steps up in a 0..255 ramp).
TEST(OnePassQuantizer, GridValuesAndPositionBounds) {
  struct row {
    int n;
    std::vector<int> values;
    std::vector<int> starts;
  } rows[] = {
      {2, {0, 255}, {129}},  // 128 maps to 0, 129 to 255
      {3, {0, 128, 255}, {65, 192}},
      {4, {0, 85, 170, 255}, {44, 129, 214}},
      {5, {0, 64, 128, 191, 255}, {33, 97, 160, 224}},
      {6, {0, 51, 102, 153, 204, 255}, {27, 78, 129, 180, 231}},
      {8,
       {0, 36, 73, 109, 146, 182, 219, 255},
       {19, 56, 92, 129, 165, 201, 238}},
  };
  for (const row& r : rows) {
    one_pass_records rec(1, colorspace_grayscale, r.n, false);
    rec.set_image(grey_ramp());
    rec.start();
    ASSERT_EQ(rec.st.colormap_size, r.n);
    for (int j = 0; j < r.n; j++)
      EXPECT_EQ(rec.st.colormap[0][j], r.values[j]) << "n " << r.n;
    rec.quantize(0, 1);
    std::vector<int> starts;
    for (int v = 1; v < 256; v++) {
      const int index = rec.out_rows[0][v];
      EXPECT_GE(index, rec.out_rows[0][v - 1]);
      if (index != rec.out_rows[0][v - 1]) starts.push_back(v);
    }
    EXPECT_EQ(starts, r.starts) << "n " << r.n;
  }
}

// With 256 grey levels position j reaches up to j + 1: v >= 1 maps to v - 1.
TEST(OnePassQuantizer, FullGreyScaleMapsOneLevelDown) {
  one_pass_records rec(1, colorspace_grayscale, 256, false);
  rec.set_image(grey_ramp());
  rec.start();
  rec.quantize(0, 1);
  for (int v = 0; v < 256; v++)
    EXPECT_EQ(rec.out_rows[0][v], v == 0 ? 0 : v - 1) << v;
}

// 256 RGB colours: 8 x 8 x 4 grid, index 32 r + 4 g + b, traced, and the
// colormap is in the state before the writer receives it.
TEST(OnePassQuantizer, RgbColormapHandOverAndIndexes) {
  one_pass_records rec(3, colorspace_rgb, 256, false);
  rec.sys.verbosity = 1;
  rec.set_image({{{0, 0, 0}, {255, 255, 255}, {36, 255, 85}, {255, 0, 170}}});
  message_capture capture;
  rec.start();
  EXPECT_EQ(capture.text(), "Quantizing to 256 = 8*8*4 colors\n");
  EXPECT_EQ(got.calls, 1);
  EXPECT_EQ(got.count, 256);
  EXPECT_EQ(got.colormap, rec.st.colormap);
  EXPECT_EQ(got.state_colormap, got.colormap);
  EXPECT_EQ(got.state_size, 256);
  const int grid8[] = {0, 36, 73, 109, 146, 182, 219, 255};
  const int grid4[] = {0, 85, 170, 255};
  for (int i = 0; i < 256; i++) {
    ASSERT_EQ(rec.st.colormap[0][i], grid8[i / 32]) << i;
    ASSERT_EQ(rec.st.colormap[1][i], grid8[(i / 4) % 8]) << i;
    ASSERT_EQ(rec.st.colormap[2][i], grid4[i % 4]) << i;
  }
  rec.quantize(0, 1);
  EXPECT_EQ(rec.out_rows[0],
            (std::vector<sample>{0, 255, 32 * 1 + 4 * 7 + 1, 32 * 7 + 0 + 2}));
}

TEST(OnePassQuantizer, TraceForOtherComponentCounts) {
  one_pass_records rec(1, colorspace_grayscale, 10, true);
  rec.sys.verbosity = 1;
  rec.set_image(grey_ramp());
  message_capture capture;
  rec.start();
  EXPECT_EQ(capture.text(), "Quantizing to 10 colors\n");
}

TEST(OnePassQuantizer, Failures) {
  struct row {
    int nc;
    std::int32_t space;
    int colors;
    const char* message;
  } rows[] = {
      {5, colorspace_unknown, 256,
       "Cannot quantize more than 4 color components\n"},
      {3, colorspace_rgb, 257,
       "Cannot request more than 256 quantized colors\n"},
      {3, colorspace_rgb, 7, "Cannot quantize to fewer than 8 colors\n"},
      {3, colorspace_ycbcr, 7, "Cannot quantize to fewer than 8 colors\n"},
      {1, colorspace_grayscale, 1, "Cannot quantize to fewer than 2 colors\n"},
  };
  for (const row& r : rows) {
    one_pass_records rec(r.nc, r.space, r.colors, true);
    rec.st.image_width = 4;
    message_capture capture;
    EXPECT_THROW(rec.start(), fatal_exit);
    EXPECT_EQ(capture.text(), r.message);
    EXPECT_EQ(got.calls, 0);
  }
}

TEST(OnePassQuantizer, TwoPassEntriesRefuse) {
  one_pass_records rec(3, colorspace_rgb, 256, false);
  rec.set_image({{{0, 0, 0}}});
  rec.start();
  message_capture capture;
  EXPECT_THROW(
      rec.methods.prescan_rows(rec.st, 1, rec.image.data(), rec.out.data()),
      fatal_exit);
  EXPECT_THROW(rec.methods.quantize_second_pass(rec.st, nullptr), fatal_exit);
  EXPECT_EQ(capture.text(), "Should not get here!\nShould not get here!\n");
}

// Every selection of quantize_rows gives the nearest grid value when
// there is nothing to diffuse: a flat input on grid values.
TEST(OnePassQuantizer, FlatGridInputHasNoError) {
  for (bool dither : {false, true}) {
    one_pass_records rec(3, colorspace_rgb, 27, dither);  // 3 x 3 x 3
    std::vector<std::vector<std::vector<int>>> px(
        4, std::vector<std::vector<int>>(5, {0, 128, 255}));
    rec.set_image(px);
    rec.start();
    rec.quantize(0, 2);
    rec.quantize(2, 2);
    for (const auto& out : rec.out_rows)
      EXPECT_EQ(out, std::vector<sample>(5, 0 * 9 + 1 * 3 + 2)) << dither;
  }
  one_pass_records rec(4, colorspace_four_component, 16, false);  // general
  rec.set_image({{{0, 255, 255, 0}, {255, 0, 0, 255}}});
  rec.start();
  rec.quantize(0, 1);
  EXPECT_EQ(rec.out_rows[0], (std::vector<sample>{6, 9}));
}

// Two levels, grey 100 everywhere. Row 0 runs left to right and row 1
// right to left (in separate calls); a one-pixel-wide image gets only the
// error from directly above, the rest falls into the pads.
TEST(OnePassQuantizer, DitherSerpentineAndNarrowImage) {
  struct row {
    int width;
    int height;
    std::vector<std::vector<sample>> expected;
  } rows[] = {
      // Row 0: 100 -> 0 (error 100), then 100 + 44 -> 255. Row 1 starts at
      // the right with (100 - 555 + 8) >> 4 = -28: 72 -> 0, then 100 + 42.
      {2, 2, {{0, 1}, {1, 0}}},
      // Errors from above only: +31, -39, +19, +37 after the first row.
      {1, 5, {{0}, {1}, {0}, {0}, {1}}},
  };
  for (const row& r : rows) {
    one_pass_records rec(1, colorspace_grayscale, 2, true);
    rec.set_image(std::vector<std::vector<std::vector<int>>>(
        r.height, std::vector<std::vector<int>>(r.width, {100})));
    rec.start();
    for (int y = 0; y < r.height; y++) rec.quantize(y, 1);
    EXPECT_EQ(rec.out_rows, r.expected) << "width " << r.width;
  }
}

// Against Floyd-Steinberg written plainly over a 2-D error image (1/16
// units; 7 ahead, 3 below behind, 5 below, 1 below ahead; serpentine;
// errors leaving the image are dropped), on random images of one and of
// three components with three levels each (grid 0, 128, 255).
TEST(OnePassQuantizer, DitherMatchesPlainFloydSteinberg) {
  std::uint32_t seed = 7;
  for (int nc : {1, 3})
    for (int width : {1, 2, 9}) {
      const int height = 6;
      std::vector<std::vector<std::vector<int>>> px(
          height, std::vector<std::vector<int>>(width));
      for (auto& line : px)
        for (auto& p : line)
          for (int c = 0; c < nc; c++)
            p.push_back(static_cast<int>((seed = seed * 69069 + 1) >> 24));
      one_pass_records rec(nc, nc == 1 ? colorspace_grayscale : colorspace_rgb,
                           nc == 1 ? 3 : 27, true);
      rec.set_image(px);
      rec.start();
      rec.quantize(0, 4);
      rec.quantize(4, 2);
      std::vector<std::vector<std::vector<int>>> acc(
          nc, std::vector<std::vector<int>>(height + 1,
                                            std::vector<int>(width + 2)));
      for (int y = 0; y < height; y++) {
        const int dir = y % 2 ? -1 : 1;
        for (int k = 0; k < width; k++) {
          const int x = dir > 0 ? k : width - 1 - k;
          int index = 0;
          for (int c = 0; c < nc; c++) {
            int v = px[y][x][c] + ((acc[c][y][x + 1] + 8) >> 4);
            v = v < 0 ? 0 : v > 255 ? 255 : v;
            const int j = v <= 64 ? 0 : v <= 191 ? 1 : 2;
            index = index * 3 + j;
            const int err = v - (j == 0 ? 0 : j == 1 ? 128 : 255);
            acc[c][y][x + 1 + dir] += 7 * err;
            acc[c][y + 1][x + 1 - dir] += 3 * err;
            acc[c][y + 1][x + 1] += 5 * err;
            acc[c][y + 1][x + 1 + dir] += err;
          }
          ASSERT_EQ(rec.out_rows[y][x], index)
              << nc << " components, width " << width << ": " << x << "," << y;
        }
      }
    }
}

// The fast dithering (its best form and its SSE2 form) and three-component
// quantizers against their plain twins: the same index rows on random images
// (values often at the ends of the range, so that both clamps are hit) for one
// to four components, several colour counts and widths (1 and odd ones among
// them), over serpentine rows split across calls.
TEST(OnePassQuantizer, FastRowsMatchPlainTwins) {
  std::uint32_t seed = 99;
  auto next_value = [&seed]() {
    seed = seed * 69069 + 1;
    const int pick = static_cast<int>((seed >> 8) % 10);
    if (pick < 2) return 0;
    if (pick < 4) return 255;
    return static_cast<int>(seed >> 24);
  };
  struct row {
    int nc;
    std::int32_t space;
    int colors;
  } rows[] = {
      {1, colorspace_grayscale, 2},
      {1, colorspace_grayscale, 77},
      {1, colorspace_grayscale, 256},
      {2, colorspace_unknown, 30},
      {3, colorspace_rgb, 8},
      {3, colorspace_rgb, 18},
      {3, colorspace_rgb, 256},
      {3, colorspace_ycbcr, 100},
      {4, colorspace_four_component, 16},
      {4, colorspace_four_component, 256},
  };
  for (const row& r : rows)
    for (int width : {1, 2, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 200})
      for (bool dither : {true, false}) {
        const int height = 9;
        std::vector<std::vector<std::vector<int>>> px(
            height, std::vector<std::vector<int>>(width));
        for (auto& line : px)
          for (auto& p : line)
            for (int c = 0; c < r.nc; c++) p.push_back(next_value());
        // One image at a time: the quantizer's state is module-wide.
        auto run = [&](kernel_level level) {
          one_pass_records rec(r.nc, r.space, r.colors, dither);
          rec.set_image(px);
          kernel_level_cap_scope cap(level);
          rec.start();
          rec.quantize(0, 4);
          rec.quantize(4, 5);
          return rec.out_rows;
        };
        const auto plain = run(kernel_level::plain);
        for (kernel_level level : fast_kernel_levels_here())
          EXPECT_EQ(run(level), plain)
              << kernel_level_name(level) << ": " << r.nc << " components, "
              << r.colors << " colours, width " << width;
      }
}

// The fast dithering packs each table entry's error into a signed byte and
// its sevenfold share into 16 bits: against the plain twin for every grey
// level count and every RGB colour count, on images that swing between the
// ends of the range (the largest errors) with a mid-grey band (the largest
// error of two levels is at 128).
TEST(OnePassQuantizer, FastDitherMatchesPlainForEveryColourCount) {
  const int width = 19;
  const int height = 4;
  std::uint32_t seed = 5;
  for (int nc : {1, 3})
    for (int colors = nc == 1 ? 2 : 8; colors <= 256; colors++) {
      std::vector<std::vector<std::vector<int>>> px(
          height, std::vector<std::vector<int>>(width));
      for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
          for (int c = 0; c < nc; c++) {
            seed = seed * 69069 + 1;
            const int pick = static_cast<int>(seed >> 29);
            px[y][x].push_back(pick < 3   ? 0
                               : pick < 6 ? 255
                               : pick < 7 ? 128
                                          : static_cast<int>(seed >> 8) & 255);
          }
      auto run = [&](kernel_level level) {
        one_pass_records rec(
            nc, nc == 1 ? colorspace_grayscale : colorspace_rgb, colors, true);
        rec.set_image(px);
        kernel_level_cap_scope cap(level);
        rec.start();
        rec.quantize(0, height);
        return rec.out_rows;
      };
      const auto plain = run(kernel_level::plain);
      for (kernel_level level : fast_kernel_levels_here())
        ASSERT_EQ(run(level), plain) << kernel_level_name(level) << ": " << nc
                                     << " components, " << colors;
    }
}

// ---- quantizing with the GIF writer -----------------------------------------

// The compressing quantizers write the plain path's file: dithered and
// not, RGB and grey, strips of one row (each overwrites the row still
// waiting) and of eight, a last strip shorter than the others, one pixel
// wide and wide enough with noise to fill the string table.
TEST(OnePassQuantizer, CompressingQuantizersWriteTheSameFile) {
  std::uint32_t seed = 99;
  auto next = [&] {
    seed = seed * 1103515245 + 12345;
    return static_cast<sample>(seed >> 16);
  };
  const struct {
    int nc, colors, width, height;
  } cases[] = {{3, 256, 1, 9}, {3, 216, 257, 80}, {1, 16, 300, 120}};
  for (bool dither : {true, false})
    for (const auto& c : cases)
      for (int strip : {1, 8}) {
        std::vector<sample> planes[3];
        for (int k = 0; k < c.nc; k++)
          for (int i = 0; i < c.width * c.height; i++)
            planes[k].push_back(next());
        const auto plain =
            one_pass_gif(kernel_level::plain, dither, c.nc, c.colors, c.width,
                         c.height, strip, planes);
        if (c.width > 100) {
          ASSERT_GT(plain.size(), 9000u);  // over 4096 codes: a clear code
        }
        for (kernel_level level : fast_kernel_levels_here())
          EXPECT_EQ(one_pass_gif(level, dither, c.nc, c.colors, c.width,
                                 c.height, strip, planes),
                    plain)
              << (dither ? "dithered, " : "not dithered, ") << c.nc
              << " components, " << c.width << "x" << c.height << ", strips of "
              << strip << ", " << kernel_level_name(level);
      }
}

}  // namespace
