// Progressive Huffman decoder: the four scan kinds on hand-assembled scans
// with exact coefficients, the progression warnings, restarts and damaged
// intervals, the corpus's progressive files, and the look-up form against
// its plain twin.

#include "input/progressive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/corpus.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/kernel_levels.h"
#include "tests/support/progressive_scan.h"
#include "tests/support/records.h"

namespace {

using fixture::bytes;

struct scans_outcome {
  std::vector<coefficient_grid> grids;
  int scans = 0;
  std::string messages;
  bool failed = false;
  long end_position = 0;  // input consumed when reading stopped
};

// The forms of one kernel level; mcu_runs as decode_progressive_scans takes
// it.
scans_outcome decode_scans(const bytes& jpg, kernel_level level, bool mcu_runs,
                           int verbosity = 0) {
  scans_outcome out;
  std::FILE* f = jpg.empty() ? std::tmpfile()
                             : fmemopen(const_cast<std::uint8_t*>(jpg.data()),
                                        jpg.size(), "rb");
  {
    message_capture capture;
    test_records r(f);
    r.sys.verbosity = verbosity;
    select_jpeg_reader(r.st);
    try {
      kernel_level_cap_scope cap(level);
      open_first_scan(r.st, select_progressive_decoder);
      out.scans = decode_progressive_scans(r.st, out.grids, mcu_runs);
    } catch (const fatal_exit&) {
      out.failed = true;
    }
    out.messages = capture.text();
    out.end_position = std::ftell(f) - r.st.inbuf_left;
  }
  std::fclose(f);
  return out;
}

bool same_coefficients(const scans_outcome& a, const scans_outcome& b) {
  if (a.grids.size() != b.grids.size()) return false;
  for (std::size_t c = 0; c < a.grids.size(); c++)
    if (a.grids[c].blocks != b.grids[c].blocks) return false;
  return true;
}

// Every form on the same bytes: the plain twin, and each faster level's
// row routines and per-MCU routines, the same in everything. Returns the
// plain twin's outcome.
scans_outcome decode_both(const bytes& jpg, int verbosity = 0) {
  scans_outcome plain = decode_scans(jpg, kernel_level::plain, true, verbosity);
  for (kernel_level level : fast_kernel_levels_here())
    for (bool mcu_runs : {true, false}) {
      SCOPED_TRACE(std::string(kernel_level_name(level)) +
                   (mcu_runs ? " rows" : " MCUs"));
      scans_outcome fast = decode_scans(jpg, level, mcu_runs, verbosity);
      EXPECT_TRUE(same_coefficients(fast, plain));
      EXPECT_EQ(fast.messages, plain.messages);
      EXPECT_EQ(fast.failed, plain.failed);
      EXPECT_EQ(fast.scans, plain.scans);
      EXPECT_EQ(fast.end_position, plain.end_position);
    }
  return plain;
}

// ---- hand-assembled scans --------------------------------------------------

// Tables whose codes are all 8 bits long: the code of a symbol is its
// index in the list, so a scan is written symbol by symbol.
const std::vector<std::uint8_t> dc_symbols = {0, 1, 2};
const std::vector<std::uint8_t> ac_symbols = {0x00, 0x01, 0x02,
                                              0x10, 0x11, 0xF0};

fixture::huffman_table_spec byte_table(int table_class,
                                       const std::vector<std::uint8_t>& v) {
  fixture::huffman_table_spec t;
  t.table_class = table_class;
  t.bits[7] = static_cast<std::uint8_t>(v.size());
  t.values = v;
  return t;
}

class scan_bits {
 public:
  scan_bits() : w_(out_) {}
  scan_bits& dc(int symbol) { return code(dc_symbols, symbol); }
  scan_bits& ac(int symbol) { return code(ac_symbols, symbol); }
  scan_bits& bits(std::uint32_t value, int count) {
    w_.put(value, count);
    return *this;
  }
  // Ends the interval (padding with 1-bits) and writes RSTn.
  scan_bits& restart(int n) {
    w_.flush();
    out_.push_back(0xFF);
    out_.push_back(static_cast<std::uint8_t>(0xD0 + n));
    return *this;
  }
  bytes done() {
    w_.flush();
    return out_;
  }

 private:
  scan_bits& code(const std::vector<std::uint8_t>& list, int symbol) {
    for (std::size_t i = 0; i < list.size(); i++)
      if (list[i] == symbol) w_.put(static_cast<std::uint32_t>(i), 8);
    return *this;
  }
  bytes out_;
  fixture::bit_writer w_;
};

// A grey progressive frame of blocks_across x 1 blocks with the byte
// tables and the given scans (component 0 each).
fixture::jpeg_spec grey_frame(int blocks_across) {
  fixture::jpeg_spec s;
  s.width = 8 * blocks_across;
  s.height = 8;
  s.sof_marker = 0xC2;
  s.components = {{1, 1, 1, 0, 0, 0}};
  s.huffman_tables = {byte_table(0, dc_symbols), byte_table(1, ac_symbols)};
  s.source = fixture::make_test_image(s.width, 8, 1);
  return s;
}

fixture::scan_spec scan(int ss, int se, int ah, int al, bytes data,
                        int restart_interval = -1) {
  fixture::scan_spec s;
  s.components = {0};
  s.ss = ss;
  s.se = se;
  s.ah_al = ah << 4 | al;
  s.restart_interval = restart_interval;
  s.data = std::move(data);
  return s;
}

using block = std::array<coef, 64>;

// A block from (zigzag index, value) pairs.
block with(std::initializer_list<std::pair<int, int>> coefficients) {
  block b{};
  for (auto [k, v] : coefficients)
    b[static_cast<std::size_t>(
        fixture::zigzag_order[static_cast<std::size_t>(k)])] =
        static_cast<coef>(v);
  return b;
}

TEST(ProgressiveDecoder, EveryScanKindGivesItsExactCoefficients) {
  // Four blocks A, B, C, D. DC first with Al = 1, AC first with Al = 1 (an
  // end-of-band run over A and B, ZRLs in C and D), DC refinement, then
  // an AC refinement with new coefficients after zero runs, correction
  // bits on positive and negative values, a ZRL and an end-of-band run
  // whose blocks still take corrections.
  fixture::jpeg_spec s = grey_frame(4);
  s.scans = {
      scan(0, 0, 0, 1,
           scan_bits().dc(2).bits(3, 2).dc(1).bits(0, 1).dc(0).dc(1).bits(1, 1)
               .done()),
      scan(1, 63, 0, 1,
           scan_bits()
               .ac(0x02).bits(2, 2).ac(0x11).bits(0, 1).ac(0x10).bits(0, 1)
               .ac(0xF0).ac(0x01).bits(1, 1).ac(0x00)
               .ac(0xF0).ac(0x01).bits(1, 1).ac(0x00)
               .done()),
      scan(0, 0, 1, 0, scan_bits().bits(0b1010, 4).done()),
      scan(1, 63, 1, 0,
           scan_bits()
               // A: a new +1 after one zero; corrections for zz1 and zz3.
               .ac(0x11).bits(1, 1).bits(1, 1).bits(1, 1)
               // End of band over A's rest and B.
               .ac(0x10).bits(0, 1)
               // C: sixteen zeros, then a new -1 after one more zero
               // (zz17 takes a 0 correction on the way); an end of band
               // over C's rest and D, whose zz17 takes a 1.
               .ac(0xF0).ac(0x11).bits(0, 1).bits(0, 1).ac(0x10).bits(0, 1)
               .bits(1, 1)
               .done()),
  };
  scans_outcome o = decode_both(fixture::write_jpeg(s));
  EXPECT_EQ(o.messages, "");
  ASSERT_EQ(o.scans, 4);
  ASSERT_EQ(o.grids.size(), 1u);
  const std::vector<block> expected = {
      with({{0, 7}, {1, 5}, {3, -3}, {4, 1}}),
      with({{0, 4}}),
      with({{0, 5}, {17, 2}, {19, -1}}),
      with({{0, 6}, {17, 3}}),
  };
  EXPECT_EQ(o.grids[0].blocks, expected);
}

TEST(ProgressiveDecoder, EndOfBandRunsReachPast16383Blocks) {
  // One EOB14 run of 16384 + 3 blocks (14 extra bits) covers the band of
  // every block of a 128 x 129-block frame but the last: a DC first scan of
  // zeros first, then the run, then one coefficient in the last block.
  const int across = 128 * 129;
  fixture::jpeg_spec s = grey_frame(1);
  s.width = 8 * 129;
  s.height = 8 * 128;
  s.source = fixture::make_test_image(s.width, s.height, 1);
  std::vector<std::uint8_t> ac = ac_symbols;
  ac.push_back(0xE0);  // EOB14
  s.huffman_tables = {byte_table(0, dc_symbols), byte_table(1, ac)};
  scan_bits dc;
  for (int b = 0; b < across; b++) dc.dc(0);
  scan_bits band;
  band.bits(6, 8).bits(across - 1 - 16384, 14);  // EOB14: across - 1 blocks
  band.ac(0x01).bits(1, 1).ac(0x00);
  s.scans = {scan(0, 0, 0, 0, dc.done()), scan(1, 63, 0, 0, band.done())};
  scans_outcome o = decode_both(fixture::write_jpeg(s));
  EXPECT_EQ(o.messages, "");
  ASSERT_EQ(o.grids.size(), 1u);
  int nonzero = 0;
  for (const block& b : o.grids[0].blocks)
    for (coef c : b) nonzero += c != 0;
  EXPECT_EQ(nonzero, 1);
  EXPECT_EQ(o.grids[0].blocks.back(), with({{1, 1}}));
}

TEST(ProgressiveDecoder, ScansThatDoNotFollowWarnAndDecodingGoesOn) {
  struct row {
    const char* what;
    std::vector<fixture::scan_spec> scans;
    std::string messages;  // at trace level 3: every warning
  };
  const bytes dc0 = scan_bits().dc(0).done();
  const bytes eob = scan_bits().ac(0x00).done();
  const row rows[] = {
      {"AC before DC",
       {scan(1, 5, 0, 0, eob)},
       "Inconsistent progression sequence for component 1 coefficient 0\n"},
      {"refinement of bits never sent",
       {scan(0, 0, 0, 0, dc0), scan(1, 5, 0, 1, eob), scan(3, 9, 1, 0, eob)},
       "Inconsistent progression sequence for component 1 coefficient 6\n"},
      {"band sent twice",
       {scan(0, 0, 0, 0, dc0), scan(1, 5, 0, 0, eob), scan(4, 8, 0, 0, eob)},
       "Inconsistent progression sequence for component 1 coefficient 4\n"},
      {"DC refinement before DC",
       {scan(0, 0, 1, 0, scan_bits().bits(1, 1).done())},
       "Inconsistent progression sequence for component 1 coefficient 0\n"},
      {"refinement of a bit sent at another Al",
       {scan(0, 0, 0, 2, dc0), scan(0, 0, 1, 0, scan_bits().bits(1, 1).done())},
       "Inconsistent progression sequence for component 1 coefficient 0\n"},
      {"a proper sequence",
       {scan(0, 0, 0, 1, dc0), scan(1, 5, 0, 2, eob), scan(1, 5, 2, 1, eob),
        scan(0, 0, 1, 0, scan_bits().bits(1, 1).done()), scan(6, 63, 0, 0, eob),
        scan(1, 5, 1, 0, eob)},
       ""},
  };
  for (const row& r : rows) {
    fixture::jpeg_spec s = grey_frame(1);
    s.scans = r.scans;
    scans_outcome o = decode_both(fixture::write_jpeg(s), 3);
    std::string warnings;
    for (std::size_t at = 0; (at = o.messages.find("Inconsistent", at)) !=
                             std::string::npos;) {
      std::size_t end = o.messages.find('\n', at) + 1;
      warnings += o.messages.substr(at, end - at);
      at = end;
    }
    EXPECT_EQ(warnings, r.messages) << r.what;
    EXPECT_FALSE(o.failed) << r.what;
    EXPECT_EQ(o.scans, static_cast<int>(r.scans.size())) << r.what;
  }
}

TEST(ProgressiveDecoder, RestartsResetRunsAndPredictorsAndADamagedIntervalStays) {
  // Restart interval 2 over four blocks, in a DC first scan (predictors
  // reset) and an AC first scan whose end-of-band run of 4 is cut short
  // by the restart. A second file loses the data of the AC scan's first
  // interval: its blocks keep what the DC scan gave them.
  fixture::jpeg_spec s = grey_frame(4);
  bytes ac_scan = scan_bits()
                      .ac(0x10).bits(1, 1)  // a run of 3: cut at the restart
                      .restart(0)
                      .ac(0x01).bits(1, 1).ac(0x00).ac(0x01).bits(0, 1).ac(0x00)
                      .done();
  s.scans = {scan(0, 0, 0, 0,
                  scan_bits().dc(1).bits(1, 1).dc(1).bits(1, 1).restart(0)
                      .dc(2).bits(2, 2).dc(0).done(),
                  2),
             scan(1, 63, 0, 0, ac_scan)};
  scans_outcome o = decode_both(fixture::write_jpeg(s), 2);
  EXPECT_EQ(o.messages.find("Corrupt"), std::string::npos) << o.messages;
  std::size_t restarts = 0;
  for (std::size_t at = 0; (at = o.messages.find("RST0\n", at)) != std::string::npos; at++)
    restarts++;
  EXPECT_EQ(restarts, 2u) << o.messages;
  ASSERT_EQ(o.grids.size(), 1u);
  std::vector<block> expected = {with({{0, 1}}), with({{0, 2}}),
                                 with({{0, 2}, {1, 1}}), with({{0, 2}, {1, -1}})};
  EXPECT_EQ(o.grids[0].blocks, expected);

  // The AC scan's first interval has no data: the restart marker comes
  // at once. Its two blocks stay as the DC scan left them; the second
  // interval decodes as before.
  s.scans[1].data = scan_bits().restart(0).ac(0x01).bits(1, 1).ac(0x00)
                        .ac(0x01).bits(0, 1).ac(0x00).done();
  scans_outcome cut = decode_both(fixture::write_jpeg(s));
  EXPECT_EQ(cut.messages, "Corrupt JPEG data: premature end of data segment\n");
  ASSERT_EQ(cut.grids.size(), 1u);
  EXPECT_EQ(cut.grids[0].blocks, expected);
}

TEST(ProgressiveDecoder, DataRunningOutLeavesTheRestAsItStands) {
  // The AC scan ends after block A's coefficients (the file is cut, the
  // input supplies an end of image): A has its band, B to D only their DC.
  fixture::jpeg_spec s = grey_frame(4);
  s.scans = {scan(0, 0, 0, 0,
                  scan_bits().dc(1).bits(1, 1).dc(0).dc(0).dc(0).done()),
             scan(1, 63, 0, 0,
                  scan_bits().ac(0x02).bits(3, 2).ac(0x00).ac(0x02).bits(3, 2)
                      .ac(0x00).ac(0x02).bits(3, 2).ac(0x00).done())};
  bytes whole = fixture::write_jpeg(s);
  const std::size_t sos = fixture::find_marker(whole, 0xDA, 1);
  ASSERT_NE(sos, fixture::npos);
  const std::size_t data = sos + 2 + 8;  // marker, length, 6 bytes of header
  // A's two symbols and value bits fill 18 bits: three bytes hold them.
  bytes cut = fixture::truncated(whole, data + 3);
  scans_outcome o = decode_both(cut);
  // The first warning shows; the data segment's end follows it unseen.
  EXPECT_EQ(o.messages, "Premature EOF in JPEG file\n");
  EXPECT_FALSE(o.failed);
  ASSERT_EQ(o.grids.size(), 1u);
  const std::vector<block> expected = {with({{0, 1}, {1, 3}}), with({{0, 1}}),
                                       with({{0, 1}}), with({{0, 1}})};
  EXPECT_EQ(o.grids[0].blocks, expected);

  // A refinement whose data runs out in block B, after B's new coefficient
  // and correction bit: A is refined, B keeps what the scans before gave it.
  fixture::jpeg_spec r = grey_frame(2);
  r.scans = {scan(0, 0, 0, 0, scan_bits().dc(1).bits(1, 1).dc(0).done()),
             scan(1, 63, 0, 1,
                  scan_bits()
                      .ac(0x01)
                      .bits(1, 1)
                      .ac(0x00)
                      .ac(0x01)
                      .bits(1, 1)
                      .ac(0x00)
                      .done()),
             // Each block: a new +1 after one zero, a 1 for zz1 on the way; an
             // end of band after A.
             scan(1, 63, 1, 0,
                  scan_bits()
                      .ac(0x11)
                      .bits(1, 1)
                      .bits(1, 1)
                      .ac(0x00)
                      .ac(0x11)
                      .bits(1, 1)
                      .bits(1, 1)
                      .ac(0x00)
                      .done())};
  bytes refined = fixture::write_jpeg(r);
  const std::size_t refinement = fixture::find_marker(refined, 0xDA, 2);
  ASSERT_NE(refinement, fixture::npos);
  // A's 18 bits and B's first 10 fill three bytes and a half.
  scans_outcome stopped =
      decode_both(fixture::truncated(refined, refinement + 2 + 8 + 4));
  EXPECT_EQ(stopped.messages, "Premature EOF in JPEG file\n");
  ASSERT_EQ(stopped.grids.size(), 1u);
  const std::vector<block> kept = {with({{0, 1}, {1, 3}, {3, 1}}),
                                   with({{0, 1}, {1, 2}})};
  EXPECT_EQ(stopped.grids[0].blocks, kept);
}

// ---- the corpus ------------------------------------------------------------

TEST(ProgressiveDecoder, CorpusFilesDecodeEveryScanWithoutAMessage) {
  const std::string dir = fixture::corpus_dir();
  const auto manifest = fixture::read_manifest(dir);
  if (manifest.empty()) GTEST_SKIP() << "no corpus";
  int files = 0;
  for (const fixture::corpus_file& f : manifest) {
    if (f.sof != "SOF2") continue;
    files++;
    bytes jpg = fixture::read_bytes(dir + "/" + f.name);
    scans_outcome o = decode_both(jpg);
    EXPECT_EQ(o.messages, "") << f.name;
    EXPECT_FALSE(o.failed) << f.name;
    EXPECT_EQ(o.scans, f.scans) << f.name;
  }
  EXPECT_EQ(files, 5);
}

TEST(ProgressiveDecoder, LookUpAndPlainFormsAgreeOnDamagedData) {
  // Corpus files with bytes of their entropy-coded data changed: bad
  // codes, markers in odd places, runs past the band. The two forms must
  // still agree in everything (decode_both checks).
  const std::string dir = fixture::corpus_dir();
  const char* names[] = {"progressive-444-01.jpg", "progressive-422-01.jpg",
                         "progressive-gray-01.jpg"};
  std::mt19937 random(14);
  int tried = 0;
  for (const char* name : names) {
    bytes jpg = fixture::read_bytes(dir + "/" + name);
    if (jpg.empty()) GTEST_SKIP() << "no corpus";
    const std::size_t first_scan = fixture::find_marker(jpg, 0xDA);
    ASSERT_NE(first_scan, fixture::npos);
    for (int round = 0; round < 12; round++) {
      bytes damaged = jpg;
      std::uniform_int_distribution<std::size_t> at(first_scan + 12,
                                                    jpg.size() - 3);
      for (int i = 0; i < 1 + round % 4; i++) {
        std::size_t p = at(random);
        damaged[p] = static_cast<std::uint8_t>(
            round % 3 == 0 ? 0xFF : random() & 0xFF);
      }
      SCOPED_TRACE(std::string(name) + " round " + std::to_string(round));
      decode_both(damaged, 4);
      tried++;
    }
  }
  EXPECT_EQ(tried, 36);
}

}  // namespace
