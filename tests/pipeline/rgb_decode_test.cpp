// Three-component files stored as R, G, B (an Adobe segment with transform
// 0 and no JFIF segment, or the component ids 'R', 'G', 'B') through every
// stage: they decode to their own colours, grey output is their luminance
// by the fixed-point formula, quantization is one-pass, and a file with
// Adobe transform 1 stays YCbCr. Fixtures from the test-fixture writer and
// the RGB file of the shared corpus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/decode.h"
#include "tests/support/corpus.h"
#include "tests/support/decoded_image.h"
#include "tests/support/images.h"
#include "tests/support/in_memory_decode.h"
#include "tests/support/jpeg_writer.h"

namespace {

using fixture::adobe_segment;
using fixture::decode_image;
using fixture::decoded;
using fixture::image;
using fixture::ppm_settings;

// Y = (19595 R + 38470 G + 7471 B + 32768) >> 16.
int luminance(int r, int g, int b) {
  return (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
}

// The three planes of an RGB picture, unconverted.
std::vector<image> rgb_planes(const image& rgb) {
  std::vector<image> planes(3, image(rgb.width, rgb.height, 1));
  for (int y = 0; y < rgb.height; y++)
    for (int x = 0; x < rgb.width; x++)
      for (int c = 0; c < 3; c++) planes[c].at(x, y) = rgb.at(x, y, c);
  return planes;
}

enum class coding { adobe_rgb, ids_rgb, adobe_ycbcr };

// A 4:4:4 file without JFIF segment holding the picture in the given way.
fixture::jpeg_spec rgb_file(const image& picture, coding how, int quality,
                            std::vector<std::vector<int>> scans = {}) {
  fixture::jpeg_spec spec;
  spec.jfif = false;
  spec.quality = quality;
  const bool ids = how == coding::ids_rgb;
  spec.components = {{ids ? 'R' : 1, 1, 1, 0, 0, 0},
                     {ids ? 'G' : 2, 1, 1, 1, 1, 1},
                     {ids ? 'B' : 3, 1, 1, 1, 1, 1}};
  if (how == coding::adobe_ycbcr) {
    spec.source = picture;  // converted to YCbCr by the writer
    spec.extra_segments = {adobe_segment(1)};
  } else {
    spec.planes = rgb_planes(picture);
    if (how == coding::adobe_rgb) spec.extra_segments = {adobe_segment(0)};
  }
  for (auto& s : scans) spec.scans.push_back({s});
  return spec;
}

struct coding_case {
  const char* what;
  coding how;
  std::vector<std::vector<int>> scans;
  double min_psnr;  // dB against the source
};

const coding_case codings[] = {
    {"Adobe transform 0", coding::adobe_rgb, {}, 38},
    {"ids R G B", coding::ids_rgb, {}, 38},
    {"Adobe transform 0, one scan per component",
     coding::adobe_rgb,
     {{0}, {1}, {2}},
     38},
    {"Adobe transform 1", coding::adobe_ycbcr, {}, 34},
};

TEST(RgbDecode, FixturesDecodeToTheSourceColours) {
  const image picture = fixture::make_test_image(61, 45, 3, 4);
  for (const coding_case& c : codings) {
    SCOPED_TRACE(c.what);
    const fixture::bytes jpg =
        fixture::write_jpeg(rgb_file(picture, c.how, 90, c.scans));
    const image out = decode_image(jpg, ppm_settings());
    ASSERT_EQ(out.channels, 3);
    // Read as YCbCr, the RGB files come out near 10 dB.
    EXPECT_GE(fixture::psnr(out, picture), c.min_psnr);
  }
}

// Flat 8x8 blocks at quality 100 come back exactly, so the grey output
// shows the luminance formula's own values.
TEST(RgbDecode, GrayOutputIsTheLuminanceOfTheColours) {
  struct color {
    int r, g, b, gray;
  };
  const color colors[] = {
      {255, 0, 0, 76},    {0, 255, 0, 150},
      {0, 0, 255, 29},    {0, 52, 184, 52},  // exactly 51.5
      {10, 200, 30, 124}, {255, 255, 255, 255},
      {2, 0, 0, 1},       {255, 255, 0, 226},
  };
  const int n = static_cast<int>(std::size(colors));
  image picture(8 * n, 8, 3);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8 * n; x++) {
      const color& k = colors[x / 8];
      picture.at(x, y, 0) = static_cast<std::uint8_t>(k.r);
      picture.at(x, y, 1) = static_cast<std::uint8_t>(k.g);
      picture.at(x, y, 2) = static_cast<std::uint8_t>(k.b);
    }
  for (coding how : {coding::adobe_rgb, coding::ids_rgb}) {
    SCOPED_TRACE(how == coding::adobe_rgb ? "Adobe transform 0" : "ids R G B");
    const fixture::bytes jpg = fixture::write_jpeg(rgb_file(picture, how, 100));
    // The copy conversion.
    EXPECT_EQ(fixture::max_abs_diff(decode_image(jpg, ppm_settings()), picture),
              0);
    const image gray = decode_image(jpg, ppm_settings(true));
    ASSERT_EQ(gray.channels, 1);
    ASSERT_EQ(gray.width, 8 * n);
    for (int i = 0; i < n; i++) {
      EXPECT_EQ(int{gray.at(8 * i, 0)}, colors[i].gray) << "colour " << i;
      EXPECT_EQ(int{gray.at(8 * i + 7, 7)}, colors[i].gray) << "colour " << i;
    }
  }
  // Adobe transform 1: the Y plane is extracted, not recomputed.
  const fixture::bytes jpg =
      fixture::write_jpeg(rgb_file(picture, coding::adobe_ycbcr, 100));
  EXPECT_EQ(fixture::max_abs_diff(decode_image(jpg, ppm_settings(true)),
                                  fixture::rgb_to_ycbcr(picture)[0]),
            0);
}

// Two-pass quantization works in YCbCr only: RGB data takes the one-pass
// quantizer whatever -1 says, while the same picture coded as YCbCr gives
// a different image with two passes.
TEST(RgbDecode, QuantizingRgbDataIsOnePass) {
  const image picture = fixture::make_test_image(40, 24, 3, 2);
  for (const coding_case& c : codings) {
    SCOPED_TRACE(c.what);
    const fixture::bytes jpg =
        fixture::write_jpeg(rgb_file(picture, c.how, 90, c.scans));
    option_settings two = ppm_settings(), one = ppm_settings();
    two.requested_colors = one.requested_colors = 16;
    one.want_two_pass = 0;
    decoded a = fixture::decode_in_memory(jpg, two);
    decoded b = fixture::decode_in_memory(jpg, one);
    ASSERT_EQ(a.status, 0) << a.messages;
    ASSERT_EQ(b.status, 0) << b.messages;
    if (c.how == coding::adobe_ycbcr)
      EXPECT_NE(a.output, b.output);
    else
      EXPECT_EQ(a.output, b.output);
  }
}

// suite-multiscan-rgb-01: a 32x32 yellow smiley on white, blue eyes with
// black pupils and a red nose, in three scans with Adobe transform 0.
TEST(RgbDecode, CorpusRgbFileKeepsItsColours) {
  const fixture::bytes jpg = fixture::read_bytes(fixture::corpus_dir() +
                                                 "/suite-multiscan-rgb-01.jpg");
  if (jpg.empty()) GTEST_SKIP() << "no corpus";
  const image out = decode_image(jpg, ppm_settings());
  ASSERT_EQ(out.width, 32);
  ASSERT_EQ(out.height, 32);
  ASSERT_EQ(out.channels, 3);
  struct point {
    int x, y, r, g, b;
    const char* what;
  };
  const point points[] = {
      {0, 0, 255, 255, 255, "background"},
      {31, 31, 255, 255, 255, "background"},
      {8, 16, 255, 255, 0, "face"},
      {16, 16, 255, 0, 0, "nose"},
      {10, 8, 0, 0, 255, "eye"},
      {11, 9, 0, 0, 0, "pupil"},
  };
  for (const point& p : points) {
    SCOPED_TRACE(p.what);
    EXPECT_LE(std::abs(out.at(p.x, p.y, 0) - p.r), 8);
    EXPECT_LE(std::abs(out.at(p.x, p.y, 1) - p.g), 8);
    EXPECT_LE(std::abs(out.at(p.x, p.y, 2) - p.b), 8);
  }
  const image gray = decode_image(jpg, ppm_settings(true));
  ASSERT_EQ(gray.channels, 1);
  ASSERT_EQ(gray.width, 32);
  ASSERT_EQ(gray.height, 32);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++)
      ASSERT_EQ(gray.at(x, y),
                luminance(out.at(x, y, 0), out.at(x, y, 1), out.at(x, y, 2)))
          << x << "," << y;
}

}  // namespace
