// Malformed progressive files, one row per kind of fault: illegal scan
// parameters (fatal, naming the four values), scans that do not follow
// from the scans before them (a warning naming the component and the
// coefficient, decoding goes on), an end-of-band run that would cross a
// restart, and files cut after or inside each kind of scan. Each row
// states the status and everything printed at trace level 0; where the
// outcome is fixed, the image is compared with the sequential file of the
// coefficients the decoder should hold.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/images.h"
#include "tests/support/in_memory_decode.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/switch_sets.h"

namespace {

using fixture::bytes;
using fixture::jpeg_spec;
using fixture::quantized_block;
using fixture::scan_spec;
using coefficient_set = std::vector<std::vector<quantized_block>>;

// 4:2:0 colour 32x24 of a test picture.
jpeg_spec picture() {
  jpeg_spec s;
  s.width = 32, s.height = 24;
  s.source = fixture::make_test_image(32, 24, 3, 5);
  s.sof_marker = 0xC2;
  return s;
}

// The sequential file of these coefficients, frame and tables of p.
bytes sequential_of(const jpeg_spec& p, const coefficient_set& coefs) {
  jpeg_spec s = p;
  s.coefficients = coefs;
  s.source = {};
  s.sof_marker = 0xC0;
  s.scans = {};
  s.restart_interval = 0;
  s.optimal_huffman = true;
  s.huffman_tables = {};
  return fixture::write_jpeg(s);
}

scan_spec with_values(scan_spec s, int ss, int se, int ah, int al) {
  s.ss = ss, s.se = se, s.ah_al = ah << 4 | al;
  return s;
}

option_settings ppm() { return fixture::settings_for("-P"); }

// Offset of the first entropy-coded byte of scan k.
std::size_t data_start(const bytes& jpg, int k) {
  const std::size_t sos = fixture::find_marker(jpg, 0xDA, k);
  return sos + 2 + (std::size_t(jpg[sos + 2]) << 8 | jpg[sos + 3]);
}

const char* const invalid_parameters = "Invalid progressive parameters ";

// Scan parameters no progressive scan may have: the second scan of the
// file carries them, and decoding stops there.
TEST(MalformedProgressive, IllegalScanParametersAreFatal) {
  struct row {
    const char* what;
    scan_spec scan;
    const char* values;
  };
  const scan_spec y = fixture::ac_first(0, 1, 63);
  const scan_spec dc = fixture::dc_first({0, 1, 2});
  const row rows[] = {
      {"Se < Ss", with_values(y, 5, 4, 0, 0), "Ss=5 Se=4 Ah=0 Al=0"},
      {"Se > 63", with_values(y, 1, 64, 0, 0), "Ss=1 Se=64 Ah=0 Al=0"},
      {"DC scan with Se > 0", with_values(dc, 0, 1, 0, 0),
       "Ss=0 Se=1 Ah=0 Al=0"},
      {"AC scan of two components", {{0, 1}, 1, 63, 0}, "Ss=1 Se=63 Ah=0 Al=0"},
      {"Al > 13", with_values(y, 1, 63, 0, 14), "Ss=1 Se=63 Ah=0 Al=14"},
      {"DC Al > 13", with_values(dc, 0, 0, 0, 14), "Ss=0 Se=0 Ah=0 Al=14"},
      {"Ah = Al + 2", with_values(y, 1, 63, 3, 1), "Ss=1 Se=63 Ah=3 Al=1"},
      {"Ah = Al", with_values(y, 1, 63, 2, 2), "Ss=1 Se=63 Ah=2 Al=2"},
      {"Ah = 15, Al = 14", with_values(y, 1, 63, 15, 14),
       "Ss=1 Se=63 Ah=15 Al=14"},
  };
  for (const row& r : rows) {
    jpeg_spec p = picture();
    p.scans = {fixture::dc_first({0, 1, 2}), r.scan,
               fixture::ac_first(1, 1, 63)};
    const fixture::decoded d =
        fixture::decode_in_memory(fixture::write_jpeg(p));
    EXPECT_EQ(d.status, 1) << r.what;
    EXPECT_EQ(d.messages, std::string(invalid_parameters) + r.values + "\n")
        << r.what;
  }
}

// The limits themselves are legal: Al = 13 on DC and AC, Ah = Al + 1, a
// band ending at 63, then refinements bit by bit down to Al = 0.
TEST(MalformedProgressive, LimitsOfTheParametersAreLegal) {
  jpeg_spec p = picture();
  p.components = {{1, 1, 1, 0, 0, 0}};
  p.scans = {fixture::dc_first({0}, 13), fixture::ac_first(0, 1, 63, 13)};
  for (int al = 12; al >= 0; al--) {
    p.scans.push_back(fixture::ac_refine(0, 1, 63, al));
    p.scans.push_back(fixture::dc_refine({0}, al));
  }
  p.quality = 100;  // all steps 1: coefficients of up to 11 bits
  const fixture::decoded d =
      fixture::decode_in_memory(fixture::write_jpeg(p), ppm());
  const fixture::decoded want = fixture::decode_in_memory(
      sequential_of(p, fixture::carried_coefficients(p)), ppm());
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.messages, "");
  EXPECT_TRUE(d.output == want.output);
}

// A scan that does not follow from the scans before it: the first such
// coefficient is named, and the scan is decoded into the coefficients as
// they stand.
TEST(MalformedProgressive, ScansOutOfSequenceWarnAndGoOn) {
  struct row {
    const char* what;
    std::vector<scan_spec> scans;
    const char* message;
    // The coefficients the decoder holds afterwards; none: not fixed.
    std::function<coefficient_set(const jpeg_spec&)> holds;
  };
  const std::vector<int> all = {0, 1, 2};
  auto carried = [](const jpeg_spec& p) {
    return fixture::carried_coefficients(p);
  };
  const row rows[] = {
      {"DC refinement before the DC",
       {fixture::dc_refine(all, 0)},
       "Inconsistent progression sequence for component 1 coefficient 0\n",
       [](const jpeg_spec& p) {
         // The refinement's bit (bit 0) ORed into a zero DC.
         coefficient_set c = fixture::quantized_coefficients(p);
         for (auto& comp : c)
           for (auto& b : comp) {
             const int dc = b[0] & 1;
             b.fill(0);
             b[0] = dc;
           }
         return c;
       }},
      {"AC band before the component's DC",
       {fixture::ac_first(1, 1, 63), fixture::dc_first(all)},
       "Inconsistent progression sequence for component 2 coefficient 0\n",
       carried},
      {"band sent twice",
       {fixture::dc_first(all), fixture::ac_first(0, 1, 63),
        fixture::ac_first(0, 10, 20)},
       "Inconsistent progression sequence for component 1 coefficient 10\n",
       carried},
      {"refinement of a bit never sent (Ah=1 after Al=2)",
       {fixture::dc_first(all), fixture::ac_first(0, 1, 63, 2),
        fixture::ac_refine(0, 1, 63, 0)},
       "Inconsistent progression sequence for component 1 coefficient 1\n",
       nullptr},
      {"AC refinement before its first scan",
       {fixture::dc_first(all), fixture::ac_refine(2, 6, 9, 0)},
       "Inconsistent progression sequence for component 3 coefficient 6\n",
       nullptr},
  };
  for (const row& r : rows) {
    jpeg_spec p = picture();
    p.scans = r.scans;
    const fixture::decoded d =
        fixture::decode_in_memory(fixture::write_jpeg(p), ppm());
    EXPECT_EQ(d.status, 0) << r.what;
    EXPECT_EQ(d.messages, r.message) << r.what;
    if (r.holds) {
      const fixture::decoded want =
          fixture::decode_in_memory(sequential_of(p, r.holds(p)), ppm());
      EXPECT_TRUE(d.output == want.output) << r.what;
    }
  }
}

// An EOB run never crosses a restart: the run of 7 blocks the first
// interval announces ends at its RST, and the next interval's first block
// gets its own coefficient.
TEST(MalformedProgressive, EndOfBandRunStopsAtARestart) {
  jpeg_spec p;
  p.sof_marker = 0xC2;
  p.width = 32, p.height = 8;  // four blocks
  p.components = {{1, 1, 1, 0, 0, 0}};
  p.restart_interval = 2;
  p.coefficients = {std::vector<quantized_block>(4)};
  for (int b = 0; b < 4; b++) p.coefficients[0][b][0] = 10 * b - 15;
  // AC table: 00 EOB2, 01 run 0 size 1, 10 EOB.
  fixture::huffman_table_spec ac;
  ac.table_class = 1;
  ac.bits[1] = 3;
  ac.values = {0x20, 0x01, 0x00};
  ac.scan = 1;
  // Interval 1: EOB2 + bits 11 (run 7), padding. Interval 2: run 0 size 1
  // with sign bit 1, EOB; EOB for the last block; padding.
  scan_spec band = fixture::ac_first(0, 1, 63);
  band.data = bytes{0x3F, 0xFF, 0xD0, 0x75};
  p.scans = {fixture::dc_first({0}), band};
  p.huffman_tables = {fixture::optimal_huffman_table(
                          [] {
                            std::array<long, 256> c{};
                            for (int s = 0; s < 12; s++) c[s] = 1;
                            return c;
                          }(),
                          0, 0),
                      ac};
  const fixture::decoded d =
      fixture::decode_in_memory(fixture::write_jpeg(p), ppm());
  coefficient_set want_coefs = p.coefficients;
  want_coefs[0][2][fixture::zigzag_order[1]] = 1;
  jpeg_spec q = p;
  q.huffman_tables = {};
  const fixture::decoded want =
      fixture::decode_in_memory(sequential_of(q, want_coefs), ppm());
  EXPECT_EQ(d.status, 0);
  EXPECT_EQ(d.messages, "");
  EXPECT_TRUE(d.output == want.output);
}

// Cut inside the entropy-coded data of each kind of scan (and inside a
// restart interval): the end-of-file warning, status 0, an image of the
// frame's size.
TEST(MalformedProgressive, CutInsideEachKindOfScan) {
  jpeg_spec p = picture();
  p.scans = fixture::successive_script(3);
  const bytes whole = fixture::write_jpeg(p);
  p.restart_interval = 1;
  const bytes restarts = fixture::write_jpeg(p);
  struct row {
    const char* what;
    int scan;
  };
  const row rows[] = {{"DC first", 0},
                      {"AC first", 1},
                      {"AC refinement", 5},
                      {"DC refinement", 6},
                      {"last scan", 9}};
  for (const bytes* jpg : {&whole, &restarts}) {
    for (const row& r : rows) {
      const std::size_t start = data_start(*jpg, r.scan);
      std::size_t end = jpg->size();
      for (const fixture::marker_info& m : fixture::list_markers(*jpg))
        if (m.offset > start && (m.code < 0xD0 || m.code > 0xD7)) {
          end = m.offset;
          break;
        }
      for (std::size_t at : {start + 1, (start + end) / 2}) {
        const bytes cut = fixture::truncated(*jpg, at);
        const fixture::decoded d = fixture::decode_in_memory(cut, ppm());
        EXPECT_EQ(d.status, 0) << r.what << " at " << at;
        EXPECT_EQ(d.messages, "Premature EOF in JPEG file\n")
            << r.what << " at " << at;
        const std::optional<fixture::image> pnm = fixture::parse_pnm(d.output);
        ASSERT_TRUE(pnm.has_value()) << r.what;
        EXPECT_EQ(pnm->width, 32);
        EXPECT_EQ(pnm->height, 24);
      }
    }
  }
}

}  // namespace
