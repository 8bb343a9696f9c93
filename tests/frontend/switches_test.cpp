// Every switch combination of the usage text, end to end and in process:
// fixture images of each layout and the sequential files of the shared
// corpus decoded with each set of switches. Every output must parse, carry
// the right header fields, use no more colours than asked for, and, read
// back by the external readers (giftopnm, tgatoppm, ppmtoppm) where they
// are installed, show exactly the pixels of the PPM/PGM that unpix writes
// with the same settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/options.h"
#include "tests/support/corpus.h"
#include "tests/support/images.h"
#include "tests/support/in_memory_decode.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/run_program.h"
#include "tests/support/switch_sets.h"

namespace {

using fixture::settings_for;

std::string settings_key(const option_settings& s) {
  std::ostringstream k;
  k << static_cast<int>(s.output_format) << ' ' << s.want_grayscale << ' '
    << s.want_block_smoothing << ' ' << s.want_two_pass << ' '
    << s.want_dithering << ' ' << s.requested_colors;
  return k.str();
}

unsigned le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]) |
         static_cast<unsigned>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}
unsigned byte_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]);
}

// The picture as RGB triples (grey levels repeated).
fixture::image as_rgb(const fixture::image& img) {
  if (img.channels == 3) return img;
  fixture::image rgb(img.width, img.height, 3);
  for (std::size_t i = 0; i < img.pixels.size(); i++)
    for (std::size_t c = 0; c < 3; c++) rgb.pixels[3 * i + c] = img.pixels[i];
  return rgb;
}

int distinct_colors(const fixture::image& img) {
  std::vector<std::uint64_t> seen(std::size_t{1} << 18);  // one bit a colour
  int count = 0;
  const std::uint8_t* p = img.pixels.data();
  const std::size_t step = img.channels == 3 ? 3 : 1;
  const std::size_t n = img.pixels.size();
  for (std::size_t i = 0; i < n; i += step) {
    std::uint32_t v = step == 3 ? std::uint32_t{p[i]} << 16 |
                                      std::uint32_t{p[i + 1]} << 8 | p[i + 2]
                                : p[i];
    std::uint64_t bit = std::uint64_t{1} << (v & 63);
    if (!(seen[v >> 6] & bit)) count++;
    seen[v >> 6] |= bit;
  }
  return count;
}

// What an installed reader makes of a file, as RGB triples (through
// ppmtoppm when the reader writes a bitmap); nothing when a step fails.
std::optional<fixture::image> read_back(const std::string& reader,
                                        const std::string& file) {
  const std::string tmp = std::filesystem::temp_directory_path();
  program_result r = run_binary(find_program(reader), reader, tmp, {}, file);
  if (r.status != 0) return std::nullopt;
  std::optional<fixture::image> img = fixture::parse_pnm(r.out);
  if (!img) {
    static const std::string ppmtoppm = find_program("ppmtoppm");
    program_result p = run_binary(ppmtoppm, "ppmtoppm", tmp, {}, r.out);
    if (p.status != 0) return std::nullopt;
    img = fixture::parse_pnm(p.out);
  }
  if (img) img = as_rgb(*img);
  return img;
}

bool readers_installed() {
  static const bool installed = !find_program("giftopnm").empty() &&
                                !find_program("tgatoppm").empty() &&
                                !find_program("ppmtoppm").empty();
  return installed;
}

// The header fields of a GIF: signature, screen and image sizes, the
// flags of a global table of 2^B entries (B = 8 for unquantized grey, at
// least the bits the used colours need otherwise), separator, terminator
// and trailer.
void check_gif(const std::string& b, int width, int height, bool quantized,
               int colors_used) {
  ASSERT_GE(b.size(), 13u + 6u + 13u);
  EXPECT_EQ(b.substr(0, 6), "GIF87a");
  EXPECT_EQ(le16(b, 6), unsigned(width));
  EXPECT_EQ(le16(b, 8), unsigned(height));
  unsigned flags = byte_at(b, 10);
  unsigned bits = (flags & 7) + 1;
  EXPECT_EQ(flags, 0x80 | (bits - 1) << 4 | (bits - 1));
  if (!quantized) {
    EXPECT_EQ(bits, 8u);
  }
  EXPECT_GE(1 << bits, colors_used);
  std::size_t image = 13 + 3 * (std::size_t{1} << bits);
  ASSERT_GE(b.size(), image + 13);
  EXPECT_EQ(byte_at(b, image), 0x2Cu);
  EXPECT_EQ(le16(b, image + 1), 0u);
  EXPECT_EQ(le16(b, image + 3), 0u);
  EXPECT_EQ(le16(b, image + 5), unsigned(width));
  EXPECT_EQ(le16(b, image + 7), unsigned(height));
  EXPECT_EQ(byte_at(b, image + 9), 0u);
  EXPECT_EQ(byte_at(b, image + 10), std::max(bits, 2u));
  EXPECT_EQ(b.substr(b.size() - 2), std::string("\0\x3B", 2));
}

// The Targa header: type 3 for grey, 1 for colour-mapped colour with its
// map of at most `limit` entries, 2 for true colour; and the file size.
void check_targa(const std::string& b, int width, int height, bool grey,
                 bool mapped, int limit) {
  ASSERT_GE(b.size(), 18u);
  const unsigned type = grey ? 3 : mapped ? 1 : 2;
  const unsigned entries = le16(b, 5);
  EXPECT_EQ(byte_at(b, 0), 0u);
  EXPECT_EQ(byte_at(b, 1), type == 1 ? 1u : 0u);
  EXPECT_EQ(byte_at(b, 2), type);
  EXPECT_EQ(le16(b, 3), 0u);
  if (type == 1) {
    EXPECT_GE(entries, 1u);
    EXPECT_LE(entries, unsigned(limit));
  } else {
    EXPECT_EQ(entries, 0u);
  }
  EXPECT_EQ(byte_at(b, 7), type == 1 ? 24u : 0u);
  EXPECT_EQ(le16(b, 8), 0u);
  EXPECT_EQ(le16(b, 10), 0u);
  EXPECT_EQ(le16(b, 12), unsigned(width));
  EXPECT_EQ(le16(b, 14), unsigned(height));
  EXPECT_EQ(byte_at(b, 16), type == 2 ? 24u : 8u);
  EXPECT_EQ(byte_at(b, 17), 0x20u);
  std::size_t pixels = std::size_t(width) * std::size_t(height);
  EXPECT_EQ(b.size(),
            18 + 3 * std::size_t(entries) + pixels * (type == 2 ? 3 : 1));
}

struct input_file {
  fixture::bytes jpg;
  int width, height, components;
  bool damaged;  // may fail; then with the same message for every switch set
};

// Runs every switch set on one file.
void check_every_switch_set(const input_file& f) {
  std::map<std::string, fixture::decoded> references;
  // The PPM/PGM of the given settings, decoded once per file.
  auto reference = [&](const option_settings& s) -> const fixture::decoded& {
    std::string key = settings_key(s);
    auto at = references.find(key);
    if (at == references.end())
      at = references.emplace(key, fixture::decode_in_memory(f.jpg, s)).first;
    return at->second;
  };
  std::optional<fixture::decoded> first;
  for (const char* switches : fixture::usage_switch_sets) {
    SCOPED_TRACE(std::string("unpix ") + switches);
    const option_settings s = settings_for(switches);
    const fixture::decoded d = fixture::decode_in_memory(f.jpg, s);
    // Warnings and failures come from the input alone.
    if (!first) first = d;
    EXPECT_EQ(d.messages, first->messages);
    if (!f.damaged) {
      ASSERT_EQ(d.status, 0) << d.messages;
    }
    EXPECT_EQ(d.status, first->status);
    if (d.status != 0) continue;

    const bool grey = f.components == 1 || s.want_grayscale;
    // GIF output quantizes colour by itself, to at most 256 colours.
    option_settings same = s;
    same.output_format = file_format::ppm;
    if (s.output_format == file_format::gif && !grey)
      same.requested_colors =
          s.requested_colors > 0 ? std::min(s.requested_colors, 256) : 256;
    const bool quantized = same.requested_colors > 0;
    const fixture::decoded& ref =
        s.output_format == file_format::ppm ? d : reference(same);
    ASSERT_EQ(ref.status, 0) << ref.messages;
    std::optional<fixture::image> pnm = fixture::parse_pnm(ref.output);
    ASSERT_TRUE(pnm.has_value()) << "the PPM/PGM does not parse";
    EXPECT_EQ(pnm->width, f.width);
    EXPECT_EQ(pnm->height, f.height);
    EXPECT_EQ(pnm->channels, grey ? 1 : 3);
    const int used = quantized ? distinct_colors(*pnm) : 256;
    if (quantized) {
      EXPECT_LE(used, same.requested_colors);
    }

    const char* reader = "ppmtoppm";
    if (s.output_format == file_format::gif) {
      reader = "giftopnm";
      check_gif(d.output, f.width, f.height, quantized, used);
    } else if (s.output_format == file_format::targa) {
      reader = "tgatoppm";
      check_targa(d.output, f.width, f.height, grey, quantized,
                  same.requested_colors);
    }
    if (!readers_installed()) continue;
    std::optional<fixture::image> seen = read_back(reader, d.output);
    ASSERT_TRUE(seen.has_value()) << reader << " cannot read the output";
    EXPECT_TRUE(*seen == as_rgb(*pnm)) << reader << " sees other pixels";
  }
  if (!readers_installed())
    GTEST_SKIP() << "giftopnm, tgatoppm or ppmtoppm is not installed: "
                    "outputs checked but not read back";
}

// ---- fixture images --------------------------------------------------------

using comps = std::vector<fixture::component_spec>;

struct fixture_case {
  const char* name;
  int width, height;
  comps components;
  std::vector<std::vector<int>> scans;  // empty: one interleaved scan
  int restart_interval;
  std::vector<fixture::extra_segment> segments = {};
};

const comps sampled_420 = {
    {1, 2, 2, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};
const comps sampled_444 = {
    {1, 1, 1, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};
const comps sampled_422 = {
    {1, 2, 1, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};
const comps tall_chroma = {
    {1, 2, 2, 0, 0, 0}, {2, 1, 2, 1, 1, 1}, {3, 1, 2, 1, 1, 1}};
const comps gray_only = {{1, 1, 1, 0, 0, 0}};
const comps four_full = {{1, 1, 1, 0, 0, 0},
                         {2, 1, 1, 1, 1, 1},
                         {3, 1, 1, 1, 1, 1},
                         {4, 1, 1, 0, 0, 0}};
const comps four_sampled = {{1, 2, 2, 0, 0, 0},
                            {2, 1, 1, 1, 1, 1},
                            {3, 1, 1, 1, 1, 1},
                            {4, 2, 2, 0, 0, 0}};
// Adobe transform 2: the four components are YCCK.
const fixture::extra_segment ycck_segment = fixture::adobe_segment(2);

const std::vector<std::vector<int>> one_scan_each = {{0}, {1}, {2}, {3}};

const fixture_case fixture_cases[] = {
    {"s420_odd_37x23", 37, 23, sampled_420, {}, 0},
    {"s444_48x40", 48, 40, sampled_444, {}, 0},
    {"s422_restarts", 45, 30, sampled_422, {}, 2},
    {"s2x2_1x2_restarts", 50, 35, tall_chroma, {}, 4},
    {"gray_37x23", 37, 23, gray_only, {}, 0},
    // Luminance, then both chroma components: the stored pipeline.
    {"s420_two_scans", 64, 48, sampled_420, {{0}, {1, 2}}, 0},
    {"s420_one_pixel_wide", 1, 50, sampled_420, {}, 0},
    {"four_components", 16, 16, four_full, {}, 0},
    {"ycck_2x2_1x1_1x1_2x2_restarts",
     35,
     21,
     four_sampled,
     {},
     1,
     {ycck_segment}},
    {"ycck_one_scan_per_component",
     19,
     17,
     four_full,
     one_scan_each,
     0,
     {ycck_segment}},
};

void PrintTo(const fixture_case& c, std::ostream* os) { *os << c.name; }

class SwitchesOnFixtures : public testing::TestWithParam<fixture_case> {};

TEST_P(SwitchesOnFixtures, EveryOutputIsRightAndReadable) {
  const fixture_case& c = GetParam();
  fixture::jpeg_spec spec;
  spec.source = fixture::make_test_image(c.width, c.height, 3, 11);
  spec.components = c.components;
  spec.restart_interval = c.restart_interval;
  spec.extra_segments = c.segments;
  for (const auto& s : c.scans) spec.scans.push_back({s});
  check_every_switch_set({fixture::write_jpeg(spec), c.width, c.height,
                          static_cast<int>(c.components.size()), false});
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchesOnFixtures,
                         testing::ValuesIn(fixture_cases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// ---- the shared corpus -----------------------------------------------------

// Files of up to 1.3 megapixels: 25 decodes each. Larger files are decoded
// by the corpus test of the pipeline; the bound keeps the sanitizer run of
// this test under a minute on two cores.
constexpr long long max_pixels = 1300000;

std::vector<fixture::corpus_file> small_sequential_files() {
  std::vector<fixture::corpus_file> chosen;
  for (const auto& f : fixture::sequential_files(fixture::corpus_dir()))
    if (f.name.empty() || 1LL * f.width * f.height <= max_pixels)
      chosen.push_back(f);
  return chosen;
}

class SwitchesOnCorpus : public testing::TestWithParam<fixture::corpus_file> {};

TEST_P(SwitchesOnCorpus, EveryOutputIsRightAndReadable) {
  const fixture::corpus_file& f = GetParam();
  if (f.name.empty()) GTEST_SKIP() << "no corpus";
  fixture::bytes jpg =
      fixture::read_bytes(fixture::corpus_dir() + "/" + f.name);
  ASSERT_FALSE(jpg.empty());
  check_every_switch_set(
      {jpg, f.width, f.height, f.components, f.name.rfind("damaged-", 0) == 0});
}

INSTANTIATE_TEST_SUITE_P(Switches, SwitchesOnCorpus,
                         testing::ValuesIn(small_sequential_files()),
                         [](const auto& info) {
                           return fixture::test_name(info.param);
                         });

}  // namespace
