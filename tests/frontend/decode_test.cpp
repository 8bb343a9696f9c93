// Whole decodes through every stage: fixture JPEGs of each sampling layout
// against their source pictures, scan structure and restart intervals that
// must not change a single output byte, a truncated file, and the real
// files of the shared corpus.
#include "frontend/decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "memory/memory_manager.h"
#include "tests/support/corpus.h"
#include "tests/support/images.h"
#include "tests/support/in_memory_decode.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/records.h"

namespace {

using fixture::decoded;

// A negative status is recorded as a test failure, but the result is still returned, because
// ADD_FAILURE does not leave the function. A caller that checks the status for 0 then fails at its
// own line as well.
decoded decode(const fixture::bytes& jpg, option_settings settings = {}) {
  decoded d = fixture::decode_in_memory(jpg, settings);
  if (d.status < 0) ADD_FAILURE() << "cannot open streams";
  return d;
}

// PPM output is the form that fixture::parse_pnm reads back below; every other setting keeps its
// default.
option_settings ppm() {
  option_settings s;
  s.output_format = file_format::ppm;
  return s;
}

using comps = std::vector<fixture::component_spec>;

// Each pair in f is a component's horizontal and vertical sampling factor. The last three fields
// are 0 for the first component and 1 for the others. Without ids the components are numbered from
// 1; a given ids must be at least as long as f, since it is indexed unchecked. For example, {{2,
// 2}, {1, 1}} with ids {1, 4} gives {1, 2, 2, 0, 0, 0} and {4, 1, 1, 1, 1, 1}.
comps layout(std::vector<std::pair<int, int>> f, std::vector<int> ids = {}) {
  comps c;
  for (std::size_t i = 0; i < f.size(); i++) {
    int id = ids.empty() ? static_cast<int>(i) + 1 : ids[i];
    int t = i == 0 ? 0 : 1;
    c.push_back({id, f[i].first, f[i].second, t, t, t});
  }
  return c;
}

// Grey detail (waves of 30 to 40 pixels) under a gentle colour tint that
// changes over about 100 pixels: subsampled chroma loses little of it, so
// the distance to the source measures the decoder rather than the layout.
fixture::image soft_picture(int width, int height) {
  fixture::image img(width, height, 3);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      // The amplitudes keep each sample inside a byte, so the cast below cannot wrap: grey spans
      // 68 to 188, red and blue add at most 40 either way (28 to 228), and green moves by at most
      // 0.3 * 80 = 24 (44 to 212).
      double grey = 128 + 60 * std::sin(x / 5.0) * std::cos(y / 6.0);
      double tint_r = 40 * std::sin(x / 17.0 + y / 23.0);
      double tint_b = 40 * std::cos(x / 19.0 - y / 13.0);
      double rgb[3] = {grey + tint_r, grey - 0.3 * (tint_r + tint_b),
                       grey + tint_b};
      for (int c = 0; c < 3; c++)
        img.at(x, y, c) = static_cast<std::uint8_t>(std::lround(rgb[c]));
    }
  return img;
}

// The rows below fill this by position, so the order of the defaulted members matters: a row that
// sets colors must spell out both flags before it.
struct layout_case {
  const char* what;
  comps components;
  int quality;
  double min_psnr;  // dB against the source (RGB) or its luminance (grey)
  bool gray_output = false;
  bool smoothing = false;
  int colors = 0;  // > 0: two-pass quantization to this many colours
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// failures instead of the raw bytes of the struct.
void PrintTo(const layout_case& c, std::ostream* os) { *os << c.what; }

class Layouts : public testing::TestWithParam<layout_case> {};

TEST_P(Layouts, DecodesCloseToTheSource) {
  const layout_case& c = GetParam();
  fixture::jpeg_spec spec;
  // Neither 61 nor 45 is a multiple of 8, so the last block column and row are only partly used in
  // every layout, and the size checks below show that the padding is cut off.
  spec.source = soft_picture(61, 45);
  spec.components = c.components;
  spec.quality = c.quality;
  option_settings s = ppm();
  s.want_grayscale = c.gray_output;
  s.want_block_smoothing = c.smoothing;
  s.requested_colors = c.colors;
  decoded d = decode(fixture::write_jpeg(spec), s);
  ASSERT_EQ(d.status, 0) << d.messages;
  EXPECT_EQ(d.messages, "");
  auto img = fixture::parse_pnm(d.output);
  ASSERT_TRUE(img.has_value());
  // Grey output arises in two ways, from a one-component file or from want_grayscale. Both are
  // measured against the luminance plane, since the source itself has three channels.
  bool gray = c.components.size() == 1 || c.gray_output;
  const fixture::image reference =
      gray ? fixture::rgb_to_ycbcr(spec.source)[0] : spec.source;
  ASSERT_EQ(img->width, 61);
  ASSERT_EQ(img->height, 45);
  ASSERT_EQ(img->channels, gray ? 1 : 3);
  EXPECT_GE(fixture::psnr(*img, reference), c.min_psnr);
}

// The lambda turns what into part of the test name, so each must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Decode, Layouts,
    testing::Values(
        layout_case{"s444", layout({{1, 1}, {1, 1}, {1, 1}}), 90, 42},
        layout_case{"s422", layout({{2, 1}, {1, 1}, {1, 1}}), 90, 38},
        layout_case{"s420", layout({{2, 2}, {1, 1}, {1, 1}}), 90, 38},
        layout_case{"s440", layout({{1, 2}, {1, 1}, {1, 1}}), 90, 38},
        layout_case{"s411", layout({{4, 1}, {1, 1}, {1, 1}}), 90, 34},
        // Chroma with more rows than luminance: luminance loses every
        // other row.
        layout_case{"chroma_1x2", layout({{1, 1}, {1, 2}, {1, 2}}), 90, 31},
        layout_case{"s2x2_1x2", layout({{2, 2}, {1, 2}, {1, 2}}), 90, 38},
        layout_case{"gray", layout({{1, 1}}), 90, 45},
        layout_case{"gray_2x2", layout({{2, 2}}), 90, 45},
        layout_case{"ids145_gray", layout({{2, 2}, {1, 1}, {1, 1}}, {1, 4, 5}),
                    90, 45, true},
        layout_case{"ycbcr_gray", layout({{2, 1}, {1, 1}, {1, 1}}), 90, 45,
                    true},
        layout_case{"s420_q50", layout({{2, 2}, {1, 1}, {1, 1}}), 50, 33},
        layout_case{"s420_smoothed", layout({{2, 2}, {1, 1}, {1, 1}}), 50, 33,
                    false, true},
        // The stored driver: all planes kept, prescanned, then mapped.
        layout_case{"s420_two_pass", layout({{2, 2}, {1, 1}, {1, 1}}), 90, 28,
                    false, false, 256}),
    [](const auto& info) { return std::string(info.param.what); });

// The numbers in scans are positions in the component list, counted from 0, not component ids,
// which layout() starts at 1.
struct structure_case {
  const char* what;
  std::vector<std::vector<int>> scans;  // empty: one interleaved scan
  int restart_interval;
};

TEST(Decode, ScanStructureDoesNotChangeTheImage) {
  // The first variant supplies the reference output for the others. An interval of 3 divides none
  // of the MCU row lengths here (4, 8 and 2 MCUs), so restarts also fall inside a row.
  const structure_case variants[] = {
      {"interleaved", {}, 0},
      {"one scan per component", {{0}, {1}, {2}}, 0},
      {"luminance, then chrominance", {{0}, {1, 2}}, 0},
      {"chrominance first", {{2}, {1}, {0}}, 0},
      {"restart every MCU", {}, 1},
      {"restart every 3 MCUs", {}, 3},
      {"one scan per component, restarts", {{0}, {1}, {2}}, 2},
  };
  const comps layouts[] = {layout({{2, 2}, {1, 1}, {1, 1}}),
                           layout({{1, 1}, {1, 2}, {1, 2}}),
                           layout({{4, 1}, {1, 1}, {1, 1}})};
  for (const comps& l : layouts) {
    // Declared per layout, since outputs are comparable only between files with the same sampling.
    std::string first;
    for (const auto& v : variants) {
      SCOPED_TRACE(std::string(v.what) + ", luminance " +
                   std::to_string(l[0].h) + "x" + std::to_string(l[0].v));
      fixture::jpeg_spec spec;
      spec.source = fixture::make_test_image(61, 45, 3, 7);
      spec.components = l;
      spec.quality = 85;
      spec.restart_interval = v.restart_interval;
      for (const auto& s : v.scans) spec.scans.push_back({s});
      decoded d = decode(fixture::write_jpeg(spec), ppm());
      ASSERT_EQ(d.status, 0) << d.messages;
      EXPECT_EQ(d.messages, "");
      ASSERT_TRUE(fixture::parse_pnm(d.output).has_value());
      // Comparing inside EXPECT_TRUE keeps whole binary images out of the failure message.
      if (first.empty())
        first = d.output;
      else
        EXPECT_TRUE(d.output == first) << "output differs";
    }
  }
}

TEST(Decode, TruncatedFileGivesFullImageAndOneWarning) {
  fixture::jpeg_spec spec;
  spec.source = fixture::make_test_image(64, 48, 3);
  fixture::bytes jpg = fixture::write_jpeg(spec);
  std::size_t sos = fixture::find_marker(jpg, 0xDA);
  // The cuts are computed from sos, so a missing marker has to end the test here.
  ASSERT_NE(sos, fixture::npos);
  // The cuts fall shortly after the start of the scan, about halfway through it, and just before
  // the final two bytes, the end-of-image marker; even that last loss must give the warning.
  const std::size_t cuts[] = {sos + 20, (sos + jpg.size()) / 2, jpg.size() - 2};
  for (std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    decoded d = decode(fixture::truncated(jpg, cut), ppm());
    EXPECT_EQ(d.status, 0);
    // Comparing the whole text also proves that the warning is not repeated for each missing piece
    // of data.
    EXPECT_EQ(d.messages, "Premature EOF in JPEG file\n");
    auto img = fixture::parse_pnm(d.output);
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->width, 64);
    EXPECT_EQ(img->height, 48);
  }
}

TEST(Decode, SingleScanMemoryDoesNotGrowWithHeight) {
  const int heights[] = {64, 8192};
  std::int64_t peaks[2];
  for (int i = 0; i < 2; i++) {
    fixture::jpeg_spec spec;
    spec.source = fixture::make_test_image(64, heights[i], 3);
    decoded d = decode(fixture::write_jpeg(spec), ppm());
    ASSERT_EQ(d.status, 0) << d.messages;
    auto img = fixture::parse_pnm(d.output);
    ASSERT_TRUE(img.has_value());
    ASSERT_EQ(img->height, heights[i]);
    // Read straight after its own decode, before the next one starts.
    peaks[i] = memory_peak_bytes();
  }
  // The second image is 128 times as tall, so any counted buffer sized by the image height would
  // break this exact equality.
  EXPECT_EQ(peaks[0], peaks[1]);
}

// ---- the shared corpus -----------------------------------------------------

using fixture::corpus_dir;
using fixture::corpus_file;
using fixture::read_bytes;

class Corpus : public testing::TestWithParam<corpus_file> {};

TEST_P(Corpus, DecodesToItsSize) {
  const corpus_file& f = GetParam();
  // An entry with an empty name stands for an absent corpus, which skips the test rather than
  // failing it.
  if (f.name.empty()) GTEST_SKIP() << "no corpus";
  decoded d = decode(read_bytes(corpus_dir() + "/" + f.name), ppm());
  // rfind with position 0 can match only at the start, so this is a prefix test. A damaged file
  // that still decodes with status 0 goes on to the same size checks as an intact one.
  if (f.name.rfind("damaged-", 0) == 0) {
    // Whatever the damage, the run ends cleanly; an image has full size.
    ASSERT_TRUE(d.status == 0 || d.status == 1);
    if (d.status == 1) return;
  }
  // Unlike the fixture tests, this one does not require messages to be empty, so a corpus file may
  // decode with warnings.
  ASSERT_EQ(d.status, 0) << d.messages;
  auto img = fixture::parse_pnm(d.output);
  ASSERT_TRUE(img.has_value());
  EXPECT_EQ(img->width, f.width);
  EXPECT_EQ(img->height, f.height);
  EXPECT_EQ(img->channels, f.components == 1 ? 1 : 3);
}

// The corpus directory is listed while tests are being registered, not when they run.
INSTANTIATE_TEST_SUITE_P(
    Decode, Corpus, testing::ValuesIn(fixture::sequential_files(corpus_dir())),
    [](const auto& info) { return fixture::test_name(info.param); });

}  // namespace
