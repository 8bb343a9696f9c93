// Four-component files (CMYK, and YCCK where an Adobe segment says
// transform 2) through every stage: exact pixels of flat blocks, sampling
// factors 2x2, 1x1, 1x1, 2x2, one-pass quantization whatever -1 says,
// progressive files against their sequential twins, and the
// four-component files of the shared corpus under the output formats and
// -g. Fixtures from the test-fixture writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/decode.h"
#include "frontend/output_formats.h"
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

// GIF, PPM/PGM and Targa output, each in colour and in grey (-g).
std::vector<option_settings> every_output() {
  std::vector<option_settings> all;
  for (file_format format :
       {file_format::gif, file_format::ppm, file_format::targa})
    for (bool gray : {false, true}) {
      option_settings s;
      s.output_format = format;
      s.want_grayscale = gray;
      all.push_back(s);
    }
  return all;
}

std::string output_name(const option_settings& s) {
  return std::string(format_entry(s.output_format).extension) +
         (s.want_grayscale ? " -g" : "");
}

struct ink_block {
  int c0, c1, c2, k;  // the four stored samples of an 8x8 block
  int r, g, b, gray;  // what it decodes to
};

// Quality 100 stores flat 8x8 blocks exactly, so the decoded samples are
// the planes' own values. One block per entry, in a row; all components
// sampled 1x1 unless `sampling` says otherwise.
fixture::bytes flat_blocks(const std::vector<ink_block>& blocks,
                           std::vector<fixture::extra_segment> segments,
                           int blocks_across = 0,
                           std::vector<fixture::component_spec> comps = {}) {
  const int n = static_cast<int>(blocks.size());
  const int across = blocks_across ? blocks_across : n;
  const int down = (n + across - 1) / across;
  std::vector<image> planes(4, image(8 * across, 8 * down, 1));
  for (int i = 0; i < n; i++) {
    const ink_block& k = blocks[i];
    const int v[4] = {k.c0, k.c1, k.c2, k.k};
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++)
        for (int c = 0; c < 4; c++)
          planes[c].at(8 * (i % across) + x, 8 * (i / across) + y) =
              static_cast<std::uint8_t>(v[c]);
  }
  fixture::jpeg_spec spec;
  spec.jfif = false;
  spec.quality = 100;
  spec.planes = planes;
  spec.components =
      comps.empty() ? std::vector<fixture::component_spec>{{1, 1, 1, 0, 0, 0},
                                                           {2, 1, 1, 1, 1, 1},
                                                           {3, 1, 1, 1, 1, 1},
                                                           {4, 1, 1, 0, 0, 0}}
                    : comps;
  spec.extra_segments = std::move(segments);
  return fixture::write_jpeg(spec);
}

// Every pixel of every block, in colour and in grey.
void expect_blocks(const fixture::bytes& jpg,
                   const std::vector<ink_block>& blocks, int across) {
  const image rgb = decode_image(jpg, ppm_settings());
  const image gray = decode_image(jpg, ppm_settings(true));
  ASSERT_EQ(rgb.channels, 3);
  ASSERT_EQ(gray.channels, 1);
  for (int i = 0; i < static_cast<int>(blocks.size()); i++) {
    const ink_block& k = blocks[i];
    SCOPED_TRACE(testing::Message() << "block " << i);
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        const int px = 8 * (i % across) + x, py = 8 * (i / across) + y;
        ASSERT_EQ(std::vector<int>({rgb.at(px, py, 0), rgb.at(px, py, 1),
                                    rgb.at(px, py, 2)}),
                  std::vector<int>({k.r, k.g, k.b}))
            << x << "," << y;
        ASSERT_EQ(int{gray.at(px, py)}, k.gray) << x << "," << y;
      }
  }
}

// R = C K / 255, G = M K / 255, B = Y K / 255, rounded to nearest; grey is
// (19595 R + 38470 G + 7471 B + 32768) >> 16.
const std::vector<ink_block> cmyk_blocks = {
    {255, 255, 255, 255, 255, 255, 255, 255},  // no ink
    {0, 0, 0, 255, 0, 0, 0, 0},
    {255, 255, 255, 0, 0, 0, 0, 0},
    {128, 127, 1, 1, 1, 0, 0, 0},             // 0.502, 0.498, 0.004
    {151, 104, 255, 217, 128, 89, 217, 115},  // 128.498, 88.502, 217
    {128, 127, 0, 254, 127, 127, 0, 113},     // 127.498, 126.502, 0
    {200, 100, 50, 128, 100, 50, 25, 62},
};

// (Y, Cb, Cr) to (r, g, b) by the YCbCr conversion, then R = (255 - r) K /
// 255 and so on.
const std::vector<ink_block> ycck_blocks = {
    {255, 128, 128, 255, 0, 1, 0, 1},  // r, g, b = 255 (from 256), 254, 255
    {0, 128, 128, 255, 254, 255, 254, 255},  // r, g, b = 1, 0, 1
    {0, 0, 0, 200, 200, 94, 200, 138},       // r, g, b = 0, 135, 0
    {128, 0, 255, 100, 0, 68, 100, 51},      // r, g, b = 255, 81, 0
    {20, 255, 255, 217, 48, 217, 8, 143},    // r, g, b = 199, 0, 246
    {230, 0, 0, 255, 204, 0, 251, 90},       // r, g, b = 51, 255, 4
};

TEST(CmykDecode, CmykPixels) {
  const auto n = static_cast<int>(cmyk_blocks.size());
  {
    SCOPED_TRACE("no Adobe segment");
    expect_blocks(flat_blocks(cmyk_blocks, {}), cmyk_blocks, n);
  }
  {
    SCOPED_TRACE("Adobe transform 0");
    expect_blocks(flat_blocks(cmyk_blocks, {adobe_segment(0)}), cmyk_blocks, n);
  }
  {
    SCOPED_TRACE("Adobe transform 1");
    expect_blocks(flat_blocks(cmyk_blocks, {adobe_segment(1)}), cmyk_blocks, n);
  }
}

TEST(CmykDecode, YcckPixels) {
  expect_blocks(flat_blocks(ycck_blocks, {adobe_segment(2)}), ycck_blocks,
                static_cast<int>(ycck_blocks.size()));
}

// Y and K at full size, the chroma halved both ways and flat (Cb 60, Cr
// 200), so that every pixel of a block has the block's values.
TEST(CmykDecode, YcckSampledTwoByTwoOneOneTwoByTwo) {
  const std::vector<ink_block> blocks = {
      {0, 60, 200, 255, 153, 255, 255, 225},   // r, g, b = 102, 0, 0
      {255, 60, 200, 255, 0, 29, 120, 31},     // 255, 226, 135
      {128, 60, 200, 217, 21, 133, 210, 108},  // 230, 99, 8
      {20, 60, 200, 100, 52, 100, 100, 86},    // 122, 0, 0
      {230, 60, 200, 1, 0, 0, 1, 0},           // 255, 201, 110
      {77, 60, 200, 0, 0, 0, 0, 0},            // 179, 48, 0
      {150, 60, 200, 128, 2, 67, 113, 53},     // 252, 121, 30
      {200, 60, 200, 254, 0, 84, 174, 69},     // 255, 171, 80
  };
  const std::vector<fixture::component_spec> sampled = {{1, 2, 2, 0, 0, 0},
                                                        {2, 1, 1, 1, 1, 1},
                                                        {3, 1, 1, 1, 1, 1},
                                                        {4, 2, 2, 0, 0, 0}};
  expect_blocks(flat_blocks(blocks, {adobe_segment(2)}, 4, sampled), blocks, 4);
}

// Two-pass quantization works in YCbCr only: four-component data takes the
// one-pass quantizer whatever -1 says.
TEST(CmykDecode, QuantizingIsOnePass) {
  const image picture = fixture::make_test_image(40, 24, 3, 2);
  for (int transform : {0, 2}) {
    SCOPED_TRACE(transform);
    fixture::jpeg_spec spec;
    spec.jfif = false;
    spec.source = picture;
    spec.components = {{1, 1, 1, 0, 0, 0},
                       {2, 1, 1, 1, 1, 1},
                       {3, 1, 1, 1, 1, 1},
                       {4, 1, 1, 0, 0, 0}};
    spec.extra_segments = {adobe_segment(transform)};
    const fixture::bytes jpg = fixture::write_jpeg(spec);
    option_settings two = ppm_settings(), one = ppm_settings();
    two.requested_colors = one.requested_colors = 16;
    one.want_two_pass = 0;
    decoded a = fixture::decode_in_memory(jpg, two);
    decoded b = fixture::decode_in_memory(jpg, one);
    ASSERT_EQ(a.status, 0) << a.messages;
    EXPECT_EQ(a.messages, "");
    EXPECT_EQ(a.output, b.output);
    EXPECT_LE(fixture::parse_pnm(a.output).value().channels, 3);
  }
}

// A progressive four-component file and its sequential twin (the same
// frame, tables and coefficients) give the same bytes in every format, in
// colour and in grey, for CMYK and YCCK, with the factors 2x2, 1x1, 1x1,
// 2x2 and under the successive-approximation and the spectral scripts.
TEST(CmykDecode, ProgressiveFilesDecodeAsTheirSequentialTwins) {
  for (int transform : {0, 2})
    for (bool successive : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << "transform " << transform
                   << (successive ? ", successive" : ", spectral"));
      fixture::jpeg_spec progressive;
      progressive.jfif = false;
      progressive.source = fixture::make_test_image(45, 29, 3, 7);
      progressive.components = {{1, 2, 2, 0, 0, 0},
                                {2, 1, 1, 1, 1, 1},
                                {3, 1, 1, 1, 1, 1},
                                {4, 2, 2, 0, 0, 0}};
      progressive.extra_segments = {adobe_segment(transform)};
      progressive.sof_marker = 0xC2;
      progressive.scans = successive ? fixture::successive_script(4)
                                     : fixture::spectral_script(4);
      fixture::jpeg_spec sequential = progressive;
      sequential.sof_marker = 0xC0;
      sequential.scans = {};
      sequential.coefficients = fixture::carried_coefficients(progressive);
      const fixture::bytes p = fixture::write_jpeg(progressive);
      const fixture::bytes q = fixture::write_jpeg(sequential);
      for (const option_settings& s : every_output()) {
        SCOPED_TRACE(output_name(s));
        const decoded a = fixture::decode_in_memory(p, s);
        const decoded b = fixture::decode_in_memory(q, s);
        EXPECT_EQ(a.status, 0) << a.messages;
        EXPECT_EQ(a.messages, "");
        EXPECT_EQ(b.status, 0) << b.messages;
        EXPECT_TRUE(a.output == b.output);
      }
    }
}

// The corpus's four-component files decode without a message under every
// output format, in colour and in grey; grey is the luminance of the
// colour output.
TEST(CmykDecode, CorpusFourComponentFiles) {
  const auto files = fixture::sequential_files(fixture::corpus_dir());
  if (files.empty() || files[0].name.empty()) GTEST_SKIP() << "no corpus";
  int seen = 0;
  for (const fixture::corpus_file& f : files) {
    if (f.components != 4) continue;
    seen++;
    SCOPED_TRACE(f.name);
    const fixture::bytes jpg =
        fixture::read_bytes(fixture::corpus_dir() + "/" + f.name);
    for (const option_settings& s : every_output()) {
      SCOPED_TRACE(output_name(s));
      const decoded d = fixture::decode_in_memory(jpg, s);
      EXPECT_EQ(d.status, 0);
      EXPECT_EQ(d.messages, "");
    }
    const image rgb = decode_image(jpg, ppm_settings());
    const image gray = decode_image(jpg, ppm_settings(true));
    ASSERT_EQ(rgb.width, f.width);
    ASSERT_EQ(rgb.height, f.height);
    ASSERT_EQ(rgb.channels, 3);
    ASSERT_EQ(gray.width, f.width);
    ASSERT_EQ(gray.height, f.height);
    ASSERT_EQ(gray.channels, 1);
    for (int y = 0; y < f.height; y++)
      for (int x = 0; x < f.width; x++)
        ASSERT_EQ(int{gray.at(x, y)},
                  (19595 * rgb.at(x, y, 0) + 38470 * rgb.at(x, y, 1) +
                   7471 * rgb.at(x, y, 2) + 32768) >>
                      16)
            << x << "," << y;
  }
  EXPECT_EQ(seen, 7);
}

}  // namespace
