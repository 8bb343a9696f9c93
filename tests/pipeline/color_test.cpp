#include "pipeline/color.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "pipeline/cmyk.h"
#include "tests/support/kernel_levels.h"
#include "tests/support/records.h"
#include "tests/support/stage_harness.h"

namespace {

// Up to four components of `rows` rows of `cols` samples.
struct image {
  std::vector<std::vector<std::vector<sample>>> data;
  std::vector<std::vector<sample_row>> rowptrs;
  std::vector<sample_array> comps;
  image(int components, int rows, int cols, sample fill)
      : data(components, std::vector<std::vector<sample>>(
                             rows, std::vector<sample>(cols, fill))) {
    for (auto& c : data) {
      rowptrs.emplace_back();
      for (auto& r : c) rowptrs.back().push_back(r.data());
    }
    for (auto& p : rowptrs) comps.push_back(p.data());
  }
  sample_image get() { return comps.data(); }
};

struct color_fixture {
  test_records rec;
  color_fixture(std::int32_t source, int count, std::int32_t wanted) {
    rec.st.source_colorspace = source;
    rec.st.component_count = static_cast<std::int16_t>(count);
    rec.st.output_colorspace = wanted;
    rec.st.clamp_table = clamp_table();
  }
  // Selects, initialises and converts one pixel; returns its components.
  std::vector<int> convert(std::vector<int> pixel) {
    select_color_converter(rec.st);
    rec.methods.init_color_converter(rec.st);
    image in(4, 1, 1, 0), out(4, 1, 1, 0xEE);
    for (std::size_t c = 0; c < pixel.size(); c++)
      in.data[c][0][0] = static_cast<sample>(pixel[c]);
    rec.methods.convert_colors(rec.st, 1, 1, in.get(), out.get());
    std::vector<int> result;
    for (int c = 0; c < rec.st.converted_components; c++)
      result.push_back(out.data[c][0][0]);
    return result;
  }
};

constexpr std::int32_t gray = colorspace_grayscale, rgb = colorspace_rgb,
                       ycc = colorspace_ycbcr, ids = colorspace_ids_145,
                       four = colorspace_four_component, ycck = colorspace_ycck;

TEST(ColorConverter, Selection) {
  struct row {
    std::int32_t source;
    int count;
    std::int32_t wanted;
    const char* failure;         // null: accepted
    std::vector<int> converted;  // of the pixel 100, 128, 128, 9
  };
  const char* bogus = "Bogus JPEG colorspace\n";
  const char* unsupported = "Unsupported JPEG colorspace\n";
  const char* request = "Unsupported color conversion request\n";
  const row rows[] = {
      {gray, 1, gray, nullptr, {100}},
      {ycc, 3, gray, nullptr, {100}},
      {ids, 3, gray, nullptr, {100}},
      {rgb, 3, gray, nullptr, {120}},  // luminance from R, G, B
      {four, 4, gray, nullptr, {5}},   // grey of R, G, B = 4, 5, 5
      {ycck, 4, gray, nullptr, {6}},   // grey of R, G, B = 5, 6, 5
      {ycc, 3, rgb, nullptr, {101, 99, 101}},
      {rgb, 3, rgb, nullptr, {100, 128, 128}},
      {gray, 1, rgb, request, {}},
      {ids, 3, rgb, request, {}},
      {four, 4, rgb, nullptr, {4, 5, 5}},
      {ycck, 4, rgb, nullptr, {5, 6, 5}},  // from r, g, b = 101, 99, 101
      {four, 4, four, nullptr, {100, 128, 128, 9}},
      {ycck, 4, ycck, nullptr, {100, 128, 128, 9}},
      {ycc, 3, four, request, {}},
      {four, 4, ycck, request, {}},
      {ycck, 4, four, request, {}},
      {ycc, 1, rgb, bogus, {}},
      {gray, 3, rgb, bogus, {}},  // checked before the request
      {four, 3, four, bogus, {}},
      {ycck, 3, rgb, bogus, {}},
      {rgb, 4, rgb, bogus, {}},
      {colorspace_unknown, 3, rgb, unsupported, {}},
      {7, 3, rgb, unsupported, {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message()
                 << r.source << "/" << r.count << " to " << r.wanted);
    color_fixture f(r.source, r.count, r.wanted);
    if (r.failure) {
      message_capture cap;
      EXPECT_THROW(select_color_converter(f.rec.st), fatal_exit);
      EXPECT_EQ(cap.text(), r.failure);
      continue;
    }
    EXPECT_EQ(f.convert({100, 128, 128, 9}), r.converted);
    EXPECT_EQ(f.rec.st.converted_components,
              static_cast<std::int16_t>(r.converted.size()));
    EXPECT_EQ(f.rec.st.output_components, f.rec.st.converted_components);
    EXPECT_EQ(f.rec.methods.term_color_converter, do_nothing);
  }
}

TEST(ColorConverter, QuantizingHandsOneComponent) {
  for (std::int32_t wanted : {gray, rgb}) {
    color_fixture f(ycc, 3, wanted);
    f.rec.st.do_quantize = 1;
    select_color_converter(f.rec.st);
    EXPECT_EQ(f.rec.st.converted_components, wanted == gray ? 1 : 3);
    EXPECT_EQ(f.rec.st.output_components, 1);
  }
}

TEST(ColorConverter, YCbCrToRgb) {
  struct row {
    std::vector<int> ycc, rgb;
    const char* what;
  };
  const row rows[] = {
      {{0, 0, 0}, {0, 135, 0}, "black corner: -179, -226 clamp to 0"},
      {{255, 255, 255}, {255, 120, 255}, "white corner"},
      {{100, 128, 128}, {101, 99, 101}, "neutral 128: +1 -1 +1"},
      {{100, 127, 127}, {99, 101, 99}, "neutral 127: -1 +1 -1"},
      {{230, 0, 0}, {51, 255, 4}, "entries for 0: -179 and -226"},
      {{20, 255, 255}, {199, 0, 246}, "entries for 255: +179 and +226"},
      // G = 128 + ((2908403 - 5967255) >> 16) = 128 - 47.
      {{128, 0, 255}, {255, 81, 0}, "green sums before one shift"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    color_fixture f(ycc, 3, rgb);
    EXPECT_EQ(f.convert(r.ycc), r.rgb);
  }
}

// Inks as stored, 255 = none: CMYK is scaled by K with x * y / 255 rounded,
// YCCK first goes through the YCbCr conversion and is inverted; grey is the
// luminance of the result.
TEST(ColorConverter, FourComponentPixels) {
  struct row {
    std::int32_t source;
    std::vector<int> pixel, rgb;
    int gray;
    const char* what;
  };
  const row rows[] = {
      {four, {255, 255, 255, 255}, {255, 255, 255}, 255, "no ink: white"},
      {four, {0, 0, 0, 255}, {0, 0, 0}, 0, "full C, M, Y"},
      {four, {255, 255, 255, 0}, {0, 0, 0}, 0, "full K"},
      {four, {128, 127, 1, 1}, {1, 0, 0}, 0, "0.502 up, 0.498 down"},
      {four,
       {151, 104, 255, 217},
       {128, 89, 217},
       115,
       "128.498 down, 88.502 up, K itself"},
      {four,
       {128, 127, 0, 254},
       {127, 127, 0},
       113,
       "127.498 down, 126.502 up"},
      {four, {200, 100, 50, 128}, {100, 50, 25}, 62, "100.39, 50.20, 25.10"},
      {ycck,
       {255, 128, 128, 255},
       {0, 1, 0},
       1,
       "r, g, b = 256 (clamped), 254, 256 (clamped), inverted"},
      {ycck, {0, 128, 128, 255}, {254, 255, 254}, 255, "r, g, b = 1, 0, 1"},
      {ycck, {0, 0, 0, 200}, {200, 94, 200}, 138, "r, g, b = 0, 135, 0"},
      {ycck, {128, 0, 255, 100}, {0, 68, 100}, 51, "r, g, b = 255, 81, 0"},
      {ycck, {20, 255, 255, 217}, {48, 217, 8}, 143, "r, g, b = 199, 0, 246"},
      {ycck, {230, 0, 0, 255}, {204, 0, 251}, 90, "r, g, b = 51, 255, 4"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    color_fixture to_rgb(r.source, 4, rgb), to_gray(r.source, 4, gray);
    EXPECT_EQ(to_rgb.convert(r.pixel), r.rgb);
    EXPECT_EQ(to_gray.convert(r.pixel), std::vector<int>{r.gray});
  }
}

// x * y / 255 rounded to nearest, for every pair of samples.
TEST(ColorConverter, InkMultiplyRoundsToNearest) {
  for (int x = 0; x < 256; x++)
    for (int y = 0; y < 256; y++)
      ASSERT_EQ(ink_multiply(x, y), (2 * x * y + 255) / 510) << x << " " << y;
}

// Whole rows, longer than the slices YCCK rows go in, give what each pixel
// gives alone, with the conversions of every level, and no byte beyond the
// given columns is written.
TEST(ColorConverter, FourComponentRowsAgreeWithSinglePixels) {
  constexpr int rows = 2, cols = 517, room = cols + 3;
  std::mt19937 rng(14);
  image in(4, rows, room, 0);
  for (auto& plane : in.data)
    for (auto& line : plane)
      for (sample& v : line) v = static_cast<sample>(rng());
  for (std::int32_t source : {four, ycck})
    for (std::int32_t wanted : {rgb, gray})
      for (kernel_level level : kernel_levels_here()) {
        SCOPED_TRACE(testing::Message() << source << " to " << wanted << ", "
                                        << kernel_level_name(level));
        color_fixture f(source, 4, wanted), one(source, 4, wanted);
        select_at(level, select_color_converter, f.rec.st);
        f.rec.methods.init_color_converter(f.rec.st);
        image out(3, rows, room, 0xEE);
        f.rec.methods.convert_colors(f.rec.st, rows, cols, in.get(), out.get());
        const int n = wanted == rgb ? 3 : 1;
        for (int y = 0; y < rows; y++)
          for (int x = 0; x < room; x++) {
            std::vector<int> alone(n, 0xEE), got;
            if (x < cols)
              alone = one.convert({in.data[0][y][x], in.data[1][y][x],
                                   in.data[2][y][x], in.data[3][y][x]});
            for (int c = 0; c < n; c++) got.push_back(out.data[c][y][x]);
            ASSERT_EQ(got, alone) << "row " << y << " column " << x;
          }
        for (int c = n; c < 3; c++)
          EXPECT_EQ(out.data[c], (std::vector<std::vector<sample>>(
                                     rows, std::vector<sample>(room, 0xEE))));
      }
}

TEST(ColorConverter, ConvertsOnlyTheGivenRowsAndColumns) {
  struct row {
    std::int32_t source, wanted;
    int count, out_components;
  };
  const row rows[] = {
      {ycc, gray, 3, 1},   // luminance extraction
      {rgb, rgb, 3, 3},    // copy
      {four, four, 4, 4},  // copy
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.count);
    color_fixture f(r.source, r.count, r.wanted);
    select_color_converter(f.rec.st);
    image in(4, 3, 3, 0), out(4, 3, 3, 0xEE);
    for (int c = 0; c < 4; c++)
      for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++)
          in.data[c][y][x] = static_cast<sample>(100 * c + 10 * y + x);
    f.rec.methods.convert_colors(f.rec.st, 2, 2, in.get(), out.get());
    for (int c = 0; c < 4; c++)
      for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++) {
          const bool inside = c < r.out_components && y < 2 && x < 2;
          EXPECT_EQ(out.data[c][y][x], inside ? in.data[c][y][x] : 0xEE)
              << c << " " << y << " " << x;
        }
  }
}

TEST(ColorConverter, RgbToGrayscale) {
  // Y = (19595 R + 38470 G + 7471 B + 32768) >> 16.
  struct row {
    std::vector<int> rgb;
    int gray;
    const char* what;
  };
  const row rows[] = {
      {{0, 0, 0}, 0, "black"},
      {{255, 255, 255}, 255, "white: the weights sum to 65536"},
      {{255, 0, 0}, 76, "red weight 19595"},
      {{0, 255, 0}, 150, "green 149.69 rounds up"},
      {{0, 0, 255}, 29, "blue weight 7471"},
      {{2, 0, 0}, 1, "0.598 rounds up"},
      {{0, 52, 184}, 52, "exactly 51.5 rounds up"},
      {{10, 200, 30}, 124, "mixed"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    color_fixture f(rgb, 3, gray);
    EXPECT_EQ(f.convert(r.rgb), std::vector<int>{r.gray});
    EXPECT_EQ(f.rec.st.converted_components, 1);
  }
}

TEST(ColorConverter, RgbToGrayscaleConvertsOnlyTheGivenRowsAndColumns) {
  color_fixture f(rgb, 3, gray);
  select_color_converter(f.rec.st);
  image in(3, 3, 3, 0), out(3, 3, 3, 0xEE);
  // Pure red, green, blue and white in the top-left 2 x 2 square.
  const int colors[4][3] = {
      {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 3; x++)
      for (int c = 0; c < 3; c++)
        in.data[c][y][x] =
            static_cast<sample>(y < 2 && x < 2 ? colors[2 * y + x][c] : 9);
  f.rec.methods.convert_colors(f.rec.st, 2, 2, in.get(), out.get());
  const std::vector<std::vector<sample>> expected = {
      {76, 150, 0xEE}, {29, 255, 0xEE}, {0xEE, 0xEE, 0xEE}};
  EXPECT_EQ(out.data[0], expected);
  for (int c = 1; c < 3; c++)
    EXPECT_EQ(out.data[c], (std::vector<std::vector<sample>>(
                               3, std::vector<sample>(3, 0xEE))));
}

// The YCbCr conversion of every level above plain (SSE2, AVX2 where the
// processor has it) against the plain twin: every (y, cb, cr) triple, then
// random rows of every width from 1 to 100 (groups of 32 and 16 and the
// rest) with the bytes beyond the width left alone and none read.
struct both_converters {
  color_fixture fast, plain;
  explicit both_converters(kernel_level level, std::int32_t source = ycc,
                           int count = 3, std::int32_t wanted = rgb)
      : fast(source, count, wanted), plain(source, count, wanted) {
    select_at(level, select_color_converter, fast.rec.st);
    select_at(kernel_level::plain, select_color_converter, plain.rec.st);
    fast.rec.methods.init_color_converter(fast.rec.st);
    plain.rec.methods.init_color_converter(plain.rec.st);
  }
  // Converts `in` with both; true when all bytes of both outputs agree.
  bool agree(image& in, int rows, int cols, int out_cols) {
    image a(3, rows, out_cols, 0xEE), b(3, rows, out_cols, 0xEE);
    fast.rec.methods.convert_colors(fast.rec.st, rows, cols, in.get(), a.get());
    plain.rec.methods.convert_colors(plain.rec.st, rows, cols, in.get(),
                                     b.get());
    return a.data == b.data;
  }
};

TEST(ColorConverter, EveryFormAgreesWithThePlainTwin) {
  for (kernel_level level : fast_kernel_levels_here()) {
    SCOPED_TRACE(kernel_level_name(level));
    both_converters both(level);
    // Row cb of plane cr holds y = 0..255 at columns 0..255 and again from
    // 256 on, so that the last groups straddle the row's end.
    image in(3, 256, 259, 0);
    for (int cb = 0; cb < 256; cb++)
      for (int x = 0; x < 259; x++) {
        in.data[0][cb][x] = static_cast<sample>(x);
        in.data[1][cb][x] = static_cast<sample>(cb);
      }
    for (int cr = 0; cr < 256; cr++) {
      for (auto& line : in.data[2]) std::fill(line.begin(), line.end(), cr);
      ASSERT_TRUE(both.agree(in, 256, 259, 259)) << "cr " << cr;
    }
    std::mt19937 rng(5);
    for (int width = 1; width <= 100; width++) {
      image row(3, 2, width, 0);  // no reads beyond the width
      for (auto& plane : row.data)
        for (auto& line : plane)
          for (sample& v : line) v = static_cast<sample>(rng());
      ASSERT_TRUE(both.agree(row, 2, width, width + 3)) << "width " << width;
    }
  }
}

// The YCCK conversion of every level above plain (its YCbCr step) against
// the plain one: every (x, K) pair after 256 x 256 YCbCr triples, and
// random rows of the widths around the groups of 16 and 32 and the slices
// of 256 pixels, with the bytes beyond the width left alone and none read.
TEST(ColorConverter, EveryYcckFormAgreesWithThePlainOne) {
  for (kernel_level level : fast_kernel_levels_here())
    for (std::int32_t wanted : {rgb, gray}) {
      SCOPED_TRACE(testing::Message()
                   << kernel_level_name(level) << " to " << wanted);
      both_converters both(level, ycck, 4, wanted);
      // Row k: K = k, and Y = x, Cb = 255 - x, Cr = 7 x mod 256 at column
      // x, again from 256 on, so that the last groups straddle the end.
      image in(4, 256, 259, 0);
      for (int k = 0; k < 256; k++)
        for (int x = 0; x < 259; x++) {
          in.data[0][k][x] = static_cast<sample>(x);
          in.data[1][k][x] = static_cast<sample>(255 - x);
          in.data[2][k][x] = static_cast<sample>(7 * x);
          in.data[3][k][x] = static_cast<sample>(k);
        }
      ASSERT_TRUE(both.agree(in, 256, 259, 259));
      std::mt19937 rng(6);
      for (int width : {1,  15, 16,  17,  31,  32,  33,  47,  48,  49, 63,
                        64, 65, 100, 255, 256, 257, 271, 288, 289, 513}) {
        image row(4, 2, width, 0);  // no reads beyond the width
        for (auto& plane : row.data)
          for (auto& line : plane)
            for (sample& v : line) v = static_cast<sample>(rng());
        ASSERT_TRUE(both.agree(row, 2, width, width + 3)) << "width " << width;
      }
    }
}

// Each level installs a form of its own, and the selector without a cap
// installs the one of the best level here.
TEST(ColorConverter, EachLevelInstallsItsOwnForm) {
  std::vector<convert_routine*> forms;
  for (kernel_level level : kernel_levels_here()) {
    color_fixture f(ycc, 3, rgb);
    select_at(level, select_color_converter, f.rec.st);
    forms.push_back(f.rec.methods.convert_colors);
  }
  for (std::size_t a = 0; a < forms.size(); a++)
    for (std::size_t b = a + 1; b < forms.size(); b++)
      EXPECT_NE(forms[a], forms[b]) << a << " " << b;
  color_fixture uncapped(ycc, 3, rgb);
  select_color_converter(uncapped.rec.st);
  EXPECT_EQ(uncapped.rec.methods.convert_colors, forms.back());
}

}  // namespace
