// Progressive files against their sequential twins: a fixture written under
// a scan script and a sequential file holding the coefficients those scans
// carry (fixture::carried_coefficients) decode to the same bytes, with the
// same messages and status, under every switch set of the usage text;
// a file cut after any scan decodes to the twin of the scans before the
// cut. Also the progressive files of the shared corpus.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/corpus.h"
#include "tests/support/images.h"
#include "tests/support/in_memory_decode.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/switch_sets.h"

namespace {

using fixture::bytes;
using fixture::component_spec;
using fixture::jpeg_spec;
using fixture::scan_spec;

struct layout {
  const char* name;
  int width, height;
  std::vector<component_spec> components;
  bool ycck = false;  // Adobe segment with transform 2
};

std::vector<component_spec> colour(int h, int v) {
  return {{1, h, v, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};
}
const std::vector<component_spec> grey = {{1, 1, 1, 0, 0, 0}};

void PrintTo(const layout& l, std::ostream* os) { *os << l.name; }

const layout layouts[] = {
    {"grey_17x9", 17, 9, grey},
    {"grey_1x1", 1, 1, grey},
    {"grey_2x2_sampled_23x19", 23, 19, {{1, 2, 2, 0, 0, 0}}},
    {"c420_17x9", 17, 9, colour(2, 2)},
    {"c420_1x1", 1, 1, colour(2, 2)},
    {"c422_37x21", 37, 21, colour(2, 1)},
    {"c440_21x37", 21, 37, colour(1, 2)},
    {"c444_17x9", 17, 9, colour(1, 1)},
    {"c420_4097x3", 4097, 3, colour(2, 2)},
    {"four_components_20x12",
     20,
     12,
     {{1, 2, 1, 0, 0, 0},
      {2, 1, 1, 1, 1, 1},
      {3, 1, 1, 1, 1, 1},
      {4, 2, 1, 0, 0, 0}}},
    {"ycck_2x2_17x9",
     17,
     9,
     {{1, 2, 2, 0, 0, 0},
      {2, 1, 1, 1, 1, 1},
      {3, 1, 1, 1, 1, 1},
      {4, 2, 2, 0, 0, 0}},
     true},
};

jpeg_spec base_spec(const layout& l) {
  jpeg_spec s;
  s.width = l.width, s.height = l.height;
  s.components = l.components;
  s.source = fixture::make_test_image(l.width, l.height, 3, 7);
  s.sof_marker = 0xC2;
  if (l.ycck) s.extra_segments = {fixture::adobe_segment(2)};
  return s;
}

// The sequential file with the coefficients the scans of p carry, quantized
// with the tables p's components had at their first scans: here the tables
// of the header, or for "tables between scans" the one given.
bytes sequential_twin(const jpeg_spec& p, int scans = -1) {
  jpeg_spec s = p;
  s.coefficients = fixture::carried_coefficients(p, scans);
  s.source = {};
  s.sof_marker = 0xC0;
  s.scans = {};
  s.restart_interval = 0;
  s.optimal_huffman = true;
  s.huffman_tables = {};
  return fixture::write_jpeg(s);
}

struct script {
  const char* name;
  void (*apply)(jpeg_spec&);
  bool tables_between_scans = false;  // a DQT trace the twin has not
};

const script scripts[] = {
    {"successive approximation",
     [](jpeg_spec& s) {
       s.scans = fixture::successive_script(int(s.components.size()));
     }},
    {"spectral selection",
     [](jpeg_spec& s) {
       s.scans = fixture::spectral_script(int(s.components.size()));
     }},
    {"DC per component",
     [](jpeg_spec& s) {
       s.scans = fixture::per_component_dc_script(int(s.components.size()));
     }},
    // Restart intervals in every kind of scan, changed between scans
    // (2 MCUs or blocks, none, 1, 3), and a quantization table redefined
    // after every component's first scan, which must change nothing.
    {"restarts and tables between scans",
     [](jpeg_spec& s) {
       s.scans = fixture::successive_script(int(s.components.size()));
       s.restart_interval = 2;
       s.scans[2].restart_interval = 0;
       s.scans[4].restart_interval = 1;
       s.scans[s.scans.size() - 2].restart_interval = 3;
       s.quant_tables = {fixture::standard_quant_table(0, 75, 0),
                         fixture::standard_quant_table(1, 75, 1),
                         fixture::standard_quant_table(0, 20, 0)};
       s.quant_tables[2].scan = 1;
     },
     true},
};

// Switch sets of the usage text, and the plain formats beside them.
std::vector<std::string> switch_sets() {
  std::vector<std::string> r(std::begin(fixture::usage_switch_sets),
                             std::end(fixture::usage_switch_sets));
  for (const char* extra : {"-P", "-P -b", "-P -g", "-T -b"})
    r.push_back(extra);
  return r;
}

// The messages without the trace lines of the frame marker, the scans,
// their tables and their restart intervals and markers.
std::string without_scan_traces(const std::string& messages) {
  static const char* const scan_lines[] = {
      "Start Of Frame",       "Start Of Scan",           "    c", "  Ss=",
      "Define Huffman Table", "Define Restart Interval", "RST"};
  std::string kept;
  std::size_t at = 0;
  while (at < messages.size()) {
    std::size_t end = messages.find('\n', at);
    end = end == std::string::npos ? messages.size() : end + 1;
    const std::string line = messages.substr(at, end - at);
    bool drop = false;
    for (const char* prefix : scan_lines)
      drop = drop || line.rfind(prefix, 0) == 0;
    if (!drop) kept += line;
    at = end;
  }
  return kept;
}

class ProgressiveTwins : public ::testing::TestWithParam<layout> {};

TEST_P(ProgressiveTwins, SameOutputUnderEverySwitchSet) {
  const layout& l = GetParam();
  for (const script& sc : scripts) {
    SCOPED_TRACE(sc.name);
    jpeg_spec p = base_spec(l);
    sc.apply(p);
    const bytes progressive = fixture::write_jpeg(p);
    const bytes sequential = sequential_twin(p);
    for (const std::string& switches : switch_sets()) {
      SCOPED_TRACE("unpix " + switches);
      const option_settings s = fixture::settings_for(switches);
      const fixture::decoded dp = fixture::decode_in_memory(progressive, s);
      const fixture::decoded ds = fixture::decode_in_memory(sequential, s);
      ASSERT_EQ(ds.status, 0) << ds.messages;
      EXPECT_EQ(dp.status, ds.status);
      EXPECT_EQ(dp.messages, ds.messages);
      ASSERT_EQ(dp.output.size(), ds.output.size());
      EXPECT_TRUE(dp.output == ds.output) << "outputs differ";
    }
    // With traces the scans show up; the image and every other message
    // stay the same.
    option_settings traced = fixture::settings_for("-P -d");
    const fixture::decoded dp = fixture::decode_in_memory(progressive, traced);
    const fixture::decoded ds = fixture::decode_in_memory(sequential, traced);
    EXPECT_EQ(dp.status, ds.status);
    EXPECT_TRUE(dp.output == ds.output) << "outputs differ with -d";
    if (!sc.tables_between_scans) {
      EXPECT_EQ(without_scan_traces(dp.messages),
                without_scan_traces(ds.messages));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProgressiveTwins,
                         ::testing::ValuesIn(layouts),
                         [](const ::testing::TestParamInfo<layout>& i) {
                           return std::string(i.param.name);
                         });

// End-of-band runs of the longest kind: 40000 blocks of a 1600x1600 grey
// image whose bands are empty but for a coefficient now and then, so that
// the AC scans are runs of up to 32767 blocks (EOB14), and the refinement
// scans runs of blocks that each carry a correction bit.
TEST(ProgressiveEndOfBandRuns, RunsOfUpTo32767Blocks) {
  jpeg_spec p;
  p.sof_marker = 0xC2;
  p.components = grey;
  p.width = p.height = 1600;
  std::vector<fixture::quantized_block> blocks(200 * 200);
  for (std::size_t b = 0; b < blocks.size(); b++) {
    blocks[b][0] = static_cast<int>(b % 41) - 20;
    blocks[b][1] = b % 3 ? 2 : -3;  // a correction bit 0 or 1 at Al = 0
    if (b == 36000) blocks[b][fixture::zigzag_order[40]] = -5;
  }
  p.coefficients = {blocks};
  p.scans = {fixture::dc_first({0}, 1), fixture::ac_first(0, 1, 1, 1),
             fixture::ac_first(0, 2, 63, 1), fixture::ac_refine(0, 1, 63, 0),
             fixture::dc_refine({0}, 0)};
  const bytes jpg = fixture::write_jpeg(p);
  // The tables of the band 2..63 and of the refinement hold EOB14.
  for (int dht : {1, 2, 3}) {
    const fixture::marker_info m = [&] {
      int n = 0;
      for (const fixture::marker_info& i : fixture::list_markers(jpg))
        if (i.code == 0xC4 && n++ == dht) return i;
      return fixture::marker_info{};
    }();
    const bytes values(jpg.begin() + long(m.offset) + 4 + 17,
                       jpg.begin() + long(m.offset + m.size));
    EXPECT_EQ(std::count(values.begin(), values.end(), 0xE0), dht == 1 ? 0 : 1)
        << "table " << dht;
  }
  const option_settings ppm = fixture::settings_for("-P");
  const fixture::decoded dp = fixture::decode_in_memory(jpg, ppm);
  const fixture::decoded ds =
      fixture::decode_in_memory(sequential_twin(p), ppm);
  EXPECT_EQ(dp.status, 0);
  EXPECT_EQ(dp.messages, "");
  EXPECT_TRUE(dp.output == ds.output);
}

// Offset of the first marker after the entropy-coded data of scan k.
std::size_t end_of_scan(const bytes& jpg, int k) {
  const std::size_t sos = fixture::find_marker(jpg, 0xDA, k);
  for (const fixture::marker_info& m : fixture::list_markers(jpg))
    if (m.offset > sos && !(m.code >= 0xD0 && m.code <= 0xD7)) return m.offset;
  return jpg.size();
}

// A file that ends after scan k (before the tables of the next) gives the
// image of the coefficients of scans 0..k, with the warning about the end
// of the file and status 0; components no scan has reached yet are zero.
TEST(ProgressiveTruncation, AfterEachScanTheImageOfTheScansSoFar) {
  for (const auto& [l, per_component] :
       {std::pair{layouts[0], false}, std::pair{layouts[5], false},
        std::pair{layouts[5], true}}) {
    jpeg_spec p = base_spec(l);
    const int n = int(l.components.size());
    p.scans = per_component ? fixture::per_component_dc_script(n)
                            : fixture::successive_script(n);
    p.restart_interval = 3;
    const bytes jpg = fixture::write_jpeg(p);
    for (int k = 0; k + 1 < int(p.scans.size()); k++) {
      SCOPED_TRACE(std::string(l.name) + " cut after scan " +
                   std::to_string(k));
      const bytes cut = fixture::truncated(jpg, end_of_scan(jpg, k));
      for (const char* switches : {"-P", "", "-b"}) {
        const option_settings s = fixture::settings_for(switches);
        const fixture::decoded d = fixture::decode_in_memory(cut, s);
        const fixture::decoded want =
            fixture::decode_in_memory(sequential_twin(p, k + 1), s);
        EXPECT_EQ(d.status, 0);
        EXPECT_EQ(d.messages, "Premature EOF in JPEG file\n") << switches;
        ASSERT_EQ(want.status, 0);
        EXPECT_TRUE(d.output == want.output) << "unpix " << switches;
      }
    }
  }
}

// The shared corpus's progressive files decode without a warning.
TEST(ProgressiveCorpus, DecodeWithoutWarning) {
  const std::string dir = fixture::corpus_dir();
  int found = 0;
  for (const fixture::corpus_file& f : fixture::read_manifest(dir)) {
    if (f.sof != "SOF2") continue;
    found++;
    const bytes jpg = fixture::read_bytes(dir + "/" + f.name);
    ASSERT_FALSE(jpg.empty()) << f.name;
    for (const char* switches : {"-P", ""}) {
      const fixture::decoded d =
          fixture::decode_in_memory(jpg, fixture::settings_for(switches));
      EXPECT_EQ(d.status, 0) << f.name << " " << switches;
      EXPECT_EQ(d.messages, "") << f.name << " " << switches;
      if (switches[0] == '\0') continue;
      const std::optional<fixture::image> pnm = fixture::parse_pnm(d.output);
      ASSERT_TRUE(pnm.has_value()) << f.name;
      EXPECT_EQ(pnm->width, f.width);
      EXPECT_EQ(pnm->height, f.height);
      EXPECT_EQ(pnm->channels, f.components);
    }
  }
  if (found == 0) GTEST_SKIP() << "no corpus at " << dir;
  EXPECT_EQ(found, 5);
}

}  // namespace
