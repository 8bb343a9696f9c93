// Huffman decoder: decoding tables, coefficients and dequantization, the
// bit buffer at the end of a data segment, restarts and corrupt tables.

#include "input/huffman.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decoder/master.h"
#include "input/source.h"
#include "tests/support/corpus.h"
#include "tests/support/entropy_scan.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/kernel_levels.h"
#include "tests/support/records.h"

namespace {

using namespace std::string_literals;

// A table from (length, count) pairs and its symbols.
huff_table make_table(const std::vector<std::pair<int, int>>& counts,
                      const std::vector<int>& symbols) {
  huff_table t{};
  for (auto [length, count] : counts)
    t.bits[length] = static_cast<std::uint8_t>(count);
  for (std::size_t i = 0; i < symbols.size(); i++)
    t.huffval[i] = static_cast<std::uint8_t>(symbols[i]);
  return t;
}

// Test tables (a complete code each):
//   DC: 00 -> 0, 01 -> 1, 10 -> 2, 11 -> 15
//   AC: 00 -> EOB, 01 -> 0/1, 10 -> ZRL, 110 -> 15/1, 111 -> 1/2
const huff_table test_dc = make_table({{2, 4}}, {0, 1, 2, 15});
const huff_table test_ac =
    make_table({{2, 3}, {3, 2}}, {0x00, 0x01, 0xF0, 0xF1, 0x12});

// Entropy-coded bytes from a string of '0' and '1' (spaces ignored),
// padded with 1-bits and with 0xFF bytes stuffed.
std::string entropy(const std::string& bitstring) {
  std::string out;
  int acc = 0, n = 0;
  auto put = [&](int bit) {
    acc = (acc << 1) | bit;
    if (++n == 8) {
      out += static_cast<char>(acc);
      if (acc == 0xFF) out += '\0';
      acc = n = 0;
    }
  };
  for (char c : bitstring)
    if (c == '0' || c == '1') put(c - '0');
  while (n) put(1);
  return out;
}

std::string ones(int n) {
  return std::string(static_cast<std::size_t>(n), '1');
}

// One single-component scan over the given bytes, one block per MCU.
struct scan_run {
  std::FILE* file;
  message_capture capture;
  test_records r;
  huff_table dc, ac;
  quant_table q{};
  component_info comp{};

  scan_run(const std::string& bytes, const huff_table& dc_table = test_dc,
           const huff_table& ac_table = test_ac, int restart_interval = 0,
           int verbosity = 0)
      : file(write_file(bytes)), r(file), dc(dc_table), ac(ac_table) {
    for (int k = 0; k < 64; k++) q.entry[k] = static_cast<std::int16_t>(k + 1);
    r.sys.verbosity = verbosity;
    r.st.dc_huff_tables[0] = &dc;
    r.st.ac_huff_tables[0] = &ac;
    r.st.quant_tables[0] = &q;
    r.st.component_count = 1;
    r.st.components = &comp;
    r.st.scan_component_count = 1;
    r.st.scan_components[0] = &comp;
    r.st.mcu_block_total = 1;
    r.st.mcu_block_owner[0] = 0;
    r.st.restart_interval = static_cast<std::uint16_t>(restart_interval);
    select_jpeg_reader(r.st);
    select_huffman_decoder(r.st);
  }
  ~scan_run() { std::fclose(file); }

  static std::FILE* write_file(const std::string& bytes) {
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
  }

  // Starts the scan, decodes n MCUs and ends the scan.
  std::vector<std::array<coef, 64>> decode(int n) {
    r.methods.init_entropy_decoder(r.st);
    std::vector<std::array<coef, 64>> out;
    for (int i = 0; i < n; i++) {
      coef_block block = {};
      coef_block* list[1] = {&block};
      r.methods.decode_mcu(r.st, list);
      std::array<coef, 64> a;
      for (int j = 0; j < 64; j++) a[j] = block[j];
      out.push_back(a);
    }
    r.methods.term_entropy_decoder(r.st);
    return out;
  }
};

// A block from (natural position, value) pairs.
std::array<coef, 64> block_of(const std::vector<std::pair<int, int>>& values) {
  std::array<coef, 64> b{};
  for (auto [pos, v] : values) b[pos] = static_cast<coef>(v);
  return b;
}

// ---- decoding tables -------------------------------------------------------

TEST(HuffmanDecoder, DecodingTables) {
  struct row {
    const char* what;
    std::array<int, 17> bits;  // entry l: codes of length l
    std::array<int, 18> maxcode;
    std::array<int, 17> mincode;  // checked where bits[l] is not 0
    std::array<int, 17> valptr;   // likewise
  } rows[] = {
      {"luminance DC table of Annex K",
       {0, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
       {0, -1, 0, 6, 14, 30, 62, 126, 254, 510, -1, -1, -1, -1, -1, -1, -1,
        0xFFFFF},
       {0, 0, 0, 2, 14, 30, 62, 126, 254, 510},
       {0, 0, 0, 1, 6, 7, 8, 9, 10, 11}},
      {"luminance AC table of Annex K",
       {0, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125},
       {0, -1, 1, 4, 12, 28, 59, 123, 250, 506, 1018, 2041, 4087, -1, -1, 32704,
        65534, 0xFFFFF},
       {0, 0, 0, 4, 10, 26, 58, 120, 248, 502, 1014, 2038, 4084, 0, 0, 32704,
        65410},
       {0, 0, 0, 2, 3, 6, 9, 11, 15, 18, 23, 28, 32, 0, 0, 36, 37}},
      {"all counts zero",
       {},
       {0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
        0xFFFFF},
       {},
       {}},
      // One code per length 1..15 leaves the last 16-bit codes for 65534;
      // four of them wrap past 16 bits to 0 and 1.
      {"16-bit codes wrap",
       {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 4},
       {0, 0, 2, 6, 14, 30, 62, 126, 254, 510, 1022, 2046, 4094, 8190, 16382,
        32766, 1, 0xFFFFF},
       {0, 0, 2, 6, 14, 30, 62, 126, 254, 510, 1022, 2046, 4094, 8190, 16382,
        32766, 65534},
       {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
  };
  for (const row& r : rows) {
    huff_table t{};
    for (int l = 0; l < 17; l++)
      t.bits[l] = static_cast<std::uint8_t>(r.bits[l]);
    build_decoding_tables(t);
    for (int l = 1; l <= 17; l++) {
      EXPECT_EQ(t.maxcode[l], r.maxcode[l]) << r.what << " l=" << l;
      if (l <= 16 && r.bits[l]) {
        EXPECT_EQ(t.mincode[l], r.mincode[l]) << r.what << " l=" << l;
        EXPECT_EQ(t.valptr[l], r.valptr[l]) << r.what << " l=" << l;
      }
    }
  }
}

// ---- coefficients ----------------------------------------------------------

TEST(HuffmanDecoder, CoefficientsDequantizedInZigzagOrder) {
  // Quantization entry k is k + 1 and belongs to zigzag position k.
  std::string bits =
      // MCU 0: DC category 2, bits 11: +3. AC: 0/1 bit 0 (-1) at k=1;
      // 1/2 bits 01 (-2) at k=3; ZRL to k=20; 0/1 bit 1 (+1); EOB.
      "10 11  01 0  111 01  10  01 1  00"
      // MCU 1: DC difference 0. AC: 15/1 bit 1 (+1) at k=16; EOB.
      "00  110 1  00"
      // MCU 2: three ZRLs reach k=49; 15/1 carries k past 63: its bit is
      // read, nothing is stored, the block ends.
      "00  10 10 10  110 0"
      // MCU 3: DC category 1, bit 1: +1 (predictor 4). EOB.
      "01 1  00";
  scan_run s(entropy(bits) + "\xFF\xD9"s);
  auto blocks = s.decode(4);
  EXPECT_EQ(blocks[0], block_of({{0, 3}, {1, -2}, {16, -8}, {40, 21}}));
  EXPECT_EQ(blocks[1], block_of({{0, 3}, {12, 17}}));
  EXPECT_EQ(blocks[2], block_of({{0, 3}}));
  EXPECT_EQ(blocks[3], block_of({{0, 4}}));
  EXPECT_EQ(s.capture.text(), "");
}

TEST(HuffmanDecoder, BlockEndsAtItsLastPlaceBeforeTheNextDc) {
  // Blocks 0 and 1: a DC difference (0, then 01 1: +1) and 63 times 0/1
  // bit 1 (+1): the last coefficient fills place 63 and ends the block,
  // and the next block's DC code and bit (01 1) read like one more 0/1
  // step. Block 2: DC +1, then a run from place 48 past the end (corrupt:
  // its value has nowhere to go), and block 3's DC difference (01 1) in the
  // same way. Blocks of only a DC difference of 0 follow, so that the
  // decoder reads well ahead of these steps.
  std::string full_block;
  for (int k = 1; k < 64; k++) full_block += "011";
  std::string bits =
      "00" + full_block + "011" + full_block + "011  10 10 10 110 0  011 00";
  for (int b = 4; b < 200; b++) bits += "00 00";
  std::array<coef, 64> full;
  full.fill(1);
  for (kernel_level level : kernel_levels_here()) {
    scan_run s(entropy(bits) + "\xFF\xD9"s);
    for (auto& q : s.q.entry) q = 1;
    select_at(level, select_huffman_decoder, s.r.st);
    auto blocks = s.decode(200);
    const char* what = kernel_level_name(level);
    full[0] = 0;
    EXPECT_EQ(blocks[0], full) << what;
    full[0] = 1;
    EXPECT_EQ(blocks[1], full) << what;
    EXPECT_EQ(blocks[2], block_of({{0, 2}})) << what;
    EXPECT_EQ(blocks[3], block_of({{0, 3}})) << what;
    EXPECT_EQ(blocks[199], block_of({{0, 3}})) << what;
    EXPECT_EQ(s.capture.text(), "") << what;
  }
}

TEST(HuffmanDecoder, DcPredictorAndProductsWrapIn16Bits) {
  const std::string max_diff = "11 " + ones(15);      // +32767
  const std::string min_diff = "11 000000000000000";  // -32767
  struct row {
    const char* what;
    int q0;
    std::string bits;
    std::vector<int> dc;  // block position 0 of each MCU
  } rows[] = {
      {"predictor passes 32767",
       1,
       max_diff + "00" + max_diff + "00" + min_diff + "00",
       {32767, -2, 32767}},
      {"product truncated", 3, max_diff + "00", {32765}},  // 98301 - 65536
      {"negative product truncated",
       -2,
       max_diff + "00" + max_diff + "00",
       {2, 4}},  // -65534 + 65536, then -2 * -2
  };
  for (const row& r : rows) {
    scan_run s(entropy(r.bits) + "\xFF\xD9"s);
    s.q.entry[0] = static_cast<std::int16_t>(r.q0);
    auto blocks = s.decode(static_cast<int>(r.dc.size()));
    for (std::size_t i = 0; i < r.dc.size(); i++)
      EXPECT_EQ(blocks[i][0], r.dc[i]) << r.what << " MCU " << i;
  }
}

TEST(HuffmanDecoder, AcProductTruncatedTo16Bits) {
  // 1/2 with bits 11: +3 at k=2, times 30000 = 90000 -> 24464.
  scan_run s(entropy("00  111 11  00") + "\xFF\xD9"s);
  s.q.entry[2] = 30000;
  auto blocks = s.decode(1);
  EXPECT_EQ(blocks[0], block_of({{8, 24464}}));
}

// ---- end of the data segment ------------------------------------------------

TEST(HuffmanDecoder, TruncatedScanWarnsOnceAndDecodesZeroBits) {
  // MCU 0 is whole; MCU 1 needs two value bits after the data ends: they are
  // zero (category 2, bits 00: -3), and so is everything after.
  scan_run s(entropy("10 11 00  10") + "\xFF\xD9"s);
  auto blocks = s.decode(6);
  EXPECT_EQ(blocks[0], block_of({{0, 3}}));
  for (int i = 1; i < 6; i++) EXPECT_EQ(blocks[i], block_of({})) << i;
  EXPECT_EQ(s.capture.text(),
            "Corrupt JPEG data: premature end of data segment\n");
  EXPECT_EQ(s.r.sys.warning_count, 1);
  // The marker is still there for the marker reader.
  EXPECT_EQ(fetch_byte(s.r.st), 0xFF);
  EXPECT_EQ(fetch_byte(s.r.st), 0xD9);
}

TEST(HuffmanDecoder, ValueBitsEndingOnTheLastByteNeedNoZeroBits) {
  // A 16-bit DC code (category 0) and three 4-bit ZRLs and a 4-bit code for
  // run 14 fill the first four bytes: the first refill takes exactly those.
  // The value bits of the coefficient at k = 63 then come from a refill that
  // meets the marker: when the data holds all of them, the refill stops
  // there without a warning; one bit more and it warns and supplies zeros.
  const huff_table dc = make_table({{16, 1}}, {0});
  struct row {
    const char* what;
    int size;  // value bits of the last coefficient
    int value;
    const char* messages;
  } rows[] = {
      {"8 value bits, 8 held", 8, 195, ""},
      {"9 value bits, 8 held", 9, 390,  // the ninth bit is a zero
       "Corrupt JPEG data: premature end of data segment\n"},
  };
  for (const row& r : rows)
    for (bool plain : {false, true}) {
      const huff_table ac = make_table({{4, 2}}, {0xF0, 0xE0 | r.size});
      scan_run s("\x00\x00\x00\x01\xC3\xFF\xD9"s, dc, ac);
      if (plain) select_at(kernel_level::plain, select_huffman_decoder, s.r.st);
      auto blocks = s.decode(1);
      std::string what = std::string(r.what) + (plain ? ", plain" : "");
      EXPECT_EQ(blocks[0], block_of({{63, 64 * r.value}})) << what;
      EXPECT_EQ(s.capture.text(), r.messages) << what;
      // The marker is still there for the marker reader.
      EXPECT_EQ(fetch_byte(s.r.st), 0xFF) << what;
      EXPECT_EQ(fetch_byte(s.r.st), 0xD9) << what;
    }
}

TEST(HuffmanDecoder, StuffedByteIsData) {
  // 0xFF 0x00 is one data byte of eight 1-bits: DC category 15, all ones.
  scan_run s(entropy("11" + ones(15) + "00") + "\xFF\xD9"s);
  ASSERT_NE(entropy("11" + ones(15)).find("\xFF\x00"s), std::string::npos);
  auto blocks = s.decode(1);
  EXPECT_EQ(blocks[0][0], 32767);
  EXPECT_EQ(s.capture.text(), "");
}

// ---- restarts ---------------------------------------------------------------

TEST(HuffmanDecoder, RestartEveryMcuCyclesTheExpectedNumber) {
  // Each MCU: DC +1, EOB. The predictor restarts at every marker.
  std::string bytes;
  std::string expected_trace;
  for (int m = 0; m < 10; m++) {
    if (m > 0) {
      bytes += "\xFF"s + static_cast<char>(0xD0 + (m - 1) % 8);
      expected_trace += "RST" + std::to_string((m - 1) % 8) + "\n";
    }
    bytes += entropy("01 1 00");
  }
  scan_run s(bytes + "\xFF\xD9"s, test_dc, test_ac, 1, 2);
  auto blocks = s.decode(10);
  for (int m = 0; m < 10; m++) EXPECT_EQ(blocks[m], block_of({{0, 1}})) << m;
  EXPECT_EQ(s.capture.text(), expected_trace);
  EXPECT_EQ(s.r.sys.warning_count, 0);
  EXPECT_EQ(s.r.st.expected_restart, 1);
}

TEST(HuffmanDecoder, RestartAfterJunkAndAMarkerTooFarAhead) {
  // Two junk bytes before RST2 while RST0 is due: both bytes, read ahead
  // into the bit buffer, count as extraneous; RST2 is pushed back, so the
  // next two intervals decode from zero bits until RST2 comes due.
  std::string mcu = entropy("01 1 00");
  scan_run s(mcu + "\x12\x34\xFF\xD2"s + mcu + "\xFF\xD9"s, test_dc, test_ac, 1,
             3);
  auto blocks = s.decode(4);
  EXPECT_EQ(blocks[0], block_of({{0, 1}}));
  EXPECT_EQ(blocks[1], block_of({}));
  EXPECT_EQ(blocks[2], block_of({}));
  EXPECT_EQ(blocks[3], block_of({{0, 1}}));
  EXPECT_EQ(s.capture.text(),
            "Corrupt JPEG data: 2 extraneous bytes before marker 0xd2\n"
            "Corrupt JPEG data: found 0xd2 marker instead of RST0\n"
            "Corrupt JPEG data: premature end of data segment\n"
            "Corrupt JPEG data: found 0xd2 marker instead of RST1\n"
            "Corrupt JPEG data: premature end of data segment\n"
            "RST2\n");
}

TEST(HuffmanDecoder, IntervalAbove32767CountsIn16Bits) {
  scan_run s(entropy("00 00") + "\xFF\xD9"s, test_dc, test_ac, 40000);
  s.decode(1);
  EXPECT_EQ(static_cast<std::uint16_t>(s.r.st.restarts_left), 39999);
}

// ---- corrupt tables ---------------------------------------------------------

TEST(HuffmanDecoder, CorruptTablesDecodeAsBadCodes) {
  const huff_table no_codes{};
  const huff_table dc_category_16 = make_table({{2, 4}}, {0, 1, 2, 16});
  const huff_table overfull = make_table({{1, 3}}, {1, 2, 3});
  const huff_table wrapped =
      make_table({{1, 1},
                  {2, 1},
                  {3, 1},
                  {4, 1},
                  {5, 1},
                  {6, 1},
                  {7, 1},
                  {8, 1},
                  {9, 1},
                  {10, 1},
                  {11, 1},
                  {12, 1},
                  {13, 1},
                  {14, 1},
                  {15, 1},
                  {16, 4}},
                 {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2});
  struct row {
    const char* what;
    const huff_table& dc;
    std::string bits;
    int warnings;
    std::array<coef, 64> block;
  } rows[] = {
      // 17 bits for the bad code, then AC 0/1 bit 1 (+1 at k=1), EOB.
      {"all counts zero", no_codes, ones(17) + " 01 1 00", 1,
       block_of({{1, 2}})},
      // Category 16: no value bits, difference 0.
      {"DC category 16", dc_category_16, "11  01 1 00", 1, block_of({{1, 2}})},
      // Three 1-bit codes: 0 and 1 decode to the first two symbols.
      {"overfull lengths", overfull, "1 11  01 1 00", 0,
       block_of({{0, 3}, {1, 2}})},
      // Sixteen 1-bits: beyond every code; the 17th bit ends the search.
      {"codes wrapped past 16 bits", wrapped, ones(17) + " 01 1 00", 1,
       block_of({{1, 2}})},
  };
  for (const row& r : rows) {
    scan_run s(entropy(r.bits) + "\xFF\xD9"s, r.dc);
    auto blocks = s.decode(1);
    EXPECT_EQ(blocks[0], r.block) << r.what;
    EXPECT_EQ(s.r.sys.warning_count, r.warnings) << r.what;
    EXPECT_EQ(s.capture.text(),
              r.warnings ? "Corrupt JPEG data: bad Huffman code\n" : "")
        << r.what;
  }
}

TEST(HuffmanDecoder, CodesLongerThanTheLookUpWidthStartTheirWalkAtElevenBits) {
  // AC: 0 -> EOB; no codes of 2..10 bits; 10000000000 -> 0/1 and
  // 10000000001 -> 3/5, 11 bits each: the look-up table only knows that
  // they are longer than its 10 bits.
  const huff_table long_ac = make_table({{1, 1}, {11, 2}}, {0x00, 0x01, 0x35});
  // Even blocks: DC 0; 0/1 bit 1: +1 at k=1 (x2); 3/5 bits 10110: +22 at
  // k=5 (x6); EOB. Odd blocks: 0/1 bit 0: -1 at k=1; EOB. Enough of them
  // that the codes are read from well inside the data, not near its end.
  std::string bits;
  for (int b = 0; b < 24; b++)
    bits += "00  10000000000 1  10000000001 10110  0"
            "  00  10000000000 0  0  ";
  scan_run s(entropy(bits) + "\xFF\xD9"s, test_dc, long_ac);
  auto blocks = s.decode(48);
  for (int b = 0; b < 48; b++)
    EXPECT_EQ(blocks[b], b % 2 ? block_of({{1, -2}})
                               : block_of({{1, 2}, {2, 132}}))
        << "block " << b;
  EXPECT_EQ(s.r.sys.warning_count, 0);
}

TEST(HuffmanDecoder, AllZeroCountsConsume17BitsPerSymbol) {
  // Both tables empty: each block costs 2 x 17 bits and two warnings; the
  // DC difference is 0 and the block ends at once.
  const huff_table none{};
  scan_run s(entropy(std::string(68, '0')) + "\xFF\xD9"s, none, none);
  auto blocks = s.decode(2);
  EXPECT_EQ(blocks[1], block_of({}));
  EXPECT_EQ(s.r.sys.warning_count, 4);
  // The data holds all 68 bits: no end-of-segment warning.
  EXPECT_EQ(s.capture.text(), "Corrupt JPEG data: bad Huffman code\n");
}

// ---- scan start -------------------------------------------------------------

TEST(HuffmanDecoder, UndefinedTablesAreFatalAtScanStart) {
  struct row {
    const char* what;
    int dc_no, ac_no, quant_no;
    bool drop_ac, drop_quant;
    const char* message;
  } rows[] = {
      {"DC table 4", 4, 0, 0, false, false, "Use of undefined Huffman table\n"},
      {"AC table 15", 0, 15, 0, false, false,
       "Use of undefined Huffman table\n"},
      {"AC slot empty", 0, 0, 0, true, false,
       "Use of undefined Huffman table\n"},
      {"quantization table 4", 0, 0, 4, false, false,
       "Use of undefined quantization table\n"},
      {"quantization slot empty", 0, 0, 0, false, true,
       "Use of undefined quantization table\n"},
  };
  for (const row& r : rows) {
    scan_run s(""s);
    s.comp.dc_table_no = static_cast<std::int16_t>(r.dc_no);
    s.comp.ac_table_no = static_cast<std::int16_t>(r.ac_no);
    s.comp.quant_table_no = static_cast<std::int16_t>(r.quant_no);
    if (r.drop_ac) s.r.st.ac_huff_tables[0] = nullptr;
    if (r.drop_quant) s.r.st.quant_tables[0] = nullptr;
    EXPECT_THROW(s.r.methods.init_entropy_decoder(s.r.st), fatal_exit)
        << r.what;
    EXPECT_EQ(s.capture.text(), r.message) << r.what;
  }
}

TEST(HuffmanDecoder, ArithmeticFrameInstallsNothing) {
  test_records r;
  r.st.arithmetic_coding = 1;
  select_huffman_decoder(r.st);
  EXPECT_EQ(r.methods.decode_mcu, nullptr);
}

}  // namespace

// ---- a whole file from the fixture writer ----------------------------

TEST(HuffmanDecoder, FixtureMcuDecodesToItsCoefficients) {
  // 16x16, 4:2:0: one MCU of four Y blocks, then Cb and Cr; the Annex K
  // Huffman tables; quantization entries that differ at every position.
  fixture::jpeg_spec desc;
  desc.width = desc.height = 16;
  for (int t = 0; t < 2; t++) {
    fixture::quant_table_spec q;
    q.number = t;
    for (int pos = 0; pos < 64; pos++)
      q.values[pos] = static_cast<std::uint16_t>(1 + pos + 40 * t);
    desc.quant_tables.push_back(q);
  }
  desc.coefficients.resize(3);
  for (int c = 0; c < 3; c++) {
    int count = c == 0 ? 4 : 1;
    for (int b = 0; b < count; b++) {
      fixture::quantized_block block{};
      block[0] = 50 * (b + 1) - 30 * c;  // DC
      block[1] = -(b + 2);               // first AC in zigzag order
      block[8 * b + 3] = 7 - 3 * c;      // a row inside the block
      block[63] = b == 3 ? -1023 : 0;    // -65472 keeps its low 16 bits: 64
      desc.coefficients[c].push_back(block);
    }
  }
  fixture::bytes jpg = fixture::write_jpeg(desc);

  std::FILE* f = scan_run::write_file(std::string(jpg.begin(), jpg.end()));
  {
    message_capture capture;
    test_records r(f);
    decoder_state& st = r.st;
    select_jpeg_reader(st);
    r.methods.read_header(st);
    ASSERT_EQ(r.methods.read_scan_start(st), 1);
    select_huffman_decoder(st);
    st.mcu_block_total = 6;
    const std::int16_t owner[6] = {0, 0, 0, 0, 1, 2};
    for (int b = 0; b < 6; b++) st.mcu_block_owner[b] = owner[b];
    r.methods.init_entropy_decoder(st);
    coef_block blocks[6] = {};
    coef_block* list[6];
    for (int b = 0; b < 6; b++) list[b] = &blocks[b];
    r.methods.decode_mcu(st, list);
    r.methods.term_entropy_decoder(st);
    for (int b = 0; b < 6; b++) {
      int c = owner[b];
      const fixture::quantized_block& in = desc.coefficients[c][c ? 0 : b];
      for (int pos = 0; pos < 64; pos++)
        EXPECT_EQ(blocks[b][pos],
                  static_cast<coef>(in[pos] * (1 + pos + (c ? 40 : 0))))
            << "block " << b << " position " << pos;
    }
    EXPECT_EQ(r.methods.read_scan_start(st), 0);
    EXPECT_EQ(capture.text(), "");
  }
  std::fclose(f);
}

// ---- corpus -----------------------------------------------------------------

namespace {

struct corpus_outcome {
  std::string messages;  // everything printed at the trace level asked
  int scans = 0;         // scans decoded in full
  bool failed = false;
  int warnings = 0;
  std::uint64_t hash = 0;  // of every decoded block
  long end_position = 0;   // input consumed when reading stopped
  bool operator==(const corpus_outcome&) const = default;
};

// Reads every header and decodes every MCU of every scan of a stream, with
// the pipeline controller's scan set-up for the MCU geometry, with the
// decoder of the kernel level given (the plain one, or a form of the
// look-up one). rows: through the row routine (decode_row_of_mcus)
// instead of decode_mcu, hashing the same blocks in the same order.
corpus_outcome decode_all_scans(std::FILE* f,
                                kernel_level level = kernel_level_cap(),
                                int verbosity = 0, bool rows = false) {
  corpus_outcome out;
  out.hash = 14695981039346656037u;
  message_capture capture;
  test_records r(f);
  decoder_state& st = r.st;
  r.sys.verbosity = verbosity;
  select_jpeg_reader(st);
  try {
    {
      kernel_level_cap_scope cap(level);
      open_first_scan(st);
    }
    do {
      auto hash = [&](const coef_block* blocks, int count) {
        hash_blocks(out.hash, blocks, count);
      };
      if (rows)
        decode_scan_rows(st, hash);
      else
        decode_scan_mcus(st, hash);
      out.scans++;
    } while (r.methods.read_scan_start(st));
  } catch (const fatal_exit&) {
    out.failed = true;
  }
  out.messages = capture.text();
  out.warnings = r.sys.warning_count;
  out.end_position = std::ftell(f) - r.st.inbuf_left;
  return out;
}

corpus_outcome decode_all_scans(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  corpus_outcome out = decode_all_scans(f);
  std::fclose(f);
  return out;
}

corpus_outcome decode_bytes(const fixture::bytes& jpg, kernel_level level,
                            bool rows = false) {
  std::FILE* f = jpg.empty() ? std::tmpfile()
                             : fmemopen(const_cast<std::uint8_t*>(jpg.data()),
                                        jpg.size(), "rb");
  corpus_outcome out = decode_all_scans(f, level, 4, rows);
  std::fclose(f);
  return out;
}

}  // namespace

// Files that do not decode cleanly, with everything printed at trace level
// 0 and whether decoding stopped. Every other file of the corpus decodes
// all the scans its manifest lists without a message.
struct corpus_row {
  const char* file;
  const char* messages;
  bool failed;
};
const corpus_row corpus_rows[] = {
    {"suite-gray-dnl-01.jpg", "Empty JPEG image (DNL not supported)\n", true},
    {"sof1-dnl-01.jpg", "Empty JPEG image (DNL not supported)\n", true},
    {"suite-sof1-12bit-01.jpg", "Unsupported JPEG data precision\n", true},
    {"suite-arith-01.jpg", "Arithmetic coding not supported\n", true},
    {"arith-gray-1x1-01.jpg", "Arithmetic coding not supported\n", true},
    {"suite-lossless-01.jpg", "Unsupported SOF marker type 0xc3\n", true},
    {"damaged-dht-01.jpg", "Bogus DHT index 196\n", true},
    {"damaged-header-only-01.jpg",
     "Premature EOF in JPEG file\nUnsupported SOF marker type 0xd9\n", true},
    {"not-jpeg-png-01.jpg", "Not a JPEG file\n", true},
    {"damaged-corrupt-scan-01.jpg",
     "Corrupt JPEG data: premature end of data segment\n", false},
    {"damaged-truncated-01.jpg", "Premature EOF in JPEG file\n", false},
    {"damaged-junk-01.jpg",
     "Corrupt JPEG data: 14 extraneous bytes before marker 0xdb\n", false},
    {"damaged-junk-02.jpg",
     "Corrupt JPEG data: 2 extraneous bytes before marker 0xdb\n", false},
    {"damaged-fill-bytes-01.jpg",
     "Corrupt JPEG data: 255 extraneous bytes before marker 0xe0\n", false},
    {"damaged-entropy-01.jpg", "Corrupt JPEG data: bad Huffman code\n", false},
};

TEST(HuffmanDecoder, CorpusFilesReadThroughEveryScan) {
  const std::string dir = fixture::corpus_dir();
  const auto manifest = fixture::read_manifest(dir);
  if (manifest.empty()) GTEST_SKIP() << "no corpus";
  std::size_t specials_met = 0;  // rows of corpus_rows found in the corpus
  for (const fixture::corpus_file& f : manifest) {
    const std::string& name = f.name;
    // Progressive files are the progressive decoder's (its own test).
    if (f.sof == "SOF2") continue;
    corpus_outcome o = decode_all_scans(dir + "/" + name);
    const corpus_row* special = nullptr;
    for (const corpus_row& r : corpus_rows)
      if (name == r.file) special = &r;
    if (special) {
      specials_met++;
      EXPECT_EQ(o.messages, special->messages) << name;
      EXPECT_EQ(o.failed, special->failed) << name;
    } else {
      EXPECT_EQ(o.messages, "") << name;
      EXPECT_FALSE(o.failed) << name;
      EXPECT_EQ(o.scans, f.scans) << name;
    }
  }
  // A row whose file is gone (renamed, or progressive) checks nothing.
  EXPECT_EQ(specials_met, std::size(corpus_rows));
}

TEST(HuffmanDecoder, FileOfExactlyTwoRefillsDecodesWithoutWarning) {
  // Reading stops at the file's own EOI, so the refill that would meet end
  // of file never happens.
  fixture::jpeg_spec desc;
  fixture::bytes jpg = fixture::write_jpeg(desc);
  fixture::extra_segment comment;
  comment.payload.resize(2 * 4096 - jpg.size() - 4);
  desc.extra_segments.push_back(comment);
  jpg = fixture::write_jpeg(desc);
  ASSERT_EQ(jpg.size(), 2u * 4096);
  corpus_outcome o = decode_bytes(jpg, kernel_level_cap());
  EXPECT_FALSE(o.failed);
  EXPECT_EQ(o.warnings, 0);
  EXPECT_EQ(o.end_position, 2 * 4096);
}

// The look-up decoder against the bit-at-a-time one, and the row routines
// of both against their MCU at a time: same coefficients, messages (every
// trace and warning, in order), warning count and input consumed, on valid
// files and on damaged and randomly altered ones.
namespace {

// Returns the plain decoder's outcome. Every form of the look-up decoder
// that this processor runs is compared.
corpus_outcome expect_same_decoding(const fixture::bytes& jpg,
                                    const std::string& what) {
  corpus_outcome plain = decode_bytes(jpg, kernel_level::plain);
  for (kernel_level level : fast_kernel_levels_here()) {
    const std::string form = what + " (" + kernel_level_name(level);
    corpus_outcome lookup = decode_bytes(jpg, level);
    EXPECT_EQ(lookup, plain) << form << ")\n"
                             << plain.messages << "---\n"
                             << lookup.messages;
    corpus_outcome lookup_rows = decode_bytes(jpg, level, true);
    EXPECT_EQ(lookup_rows, plain) << form << ", look-up rows)\n"
                                  << plain.messages << "---\n"
                                  << lookup_rows.messages;
  }
  corpus_outcome plain_rows = decode_bytes(jpg, kernel_level::plain, true);
  EXPECT_EQ(plain_rows, plain) << what << " (plain rows)";
  return plain;
}

std::size_t entropy_data_start(const fixture::bytes& jpg) {
  std::size_t sos = fixture::find_marker(jpg, 0xDA);
  if (sos == fixture::npos) return fixture::npos;
  return sos + 2 + (jpg[sos + 2] << 8) + jpg[sos + 3];
}

}  // namespace

TEST(HuffmanDecoder, LookaheadDecoderMatchesPlainDecoder) {
  std::vector<fixture::jpeg_spec> bases(9);
  bases[0].restart_interval = 2;  // 64x48 4:2:0
  bases[1].source = fixture::make_test_image(40, 40, 1, 7);
  bases[1].components = {{1, 1, 1, 0, 0, 0}};
  bases[1].quality = 100;  // large coefficients, long codes
  bases[2].source = fixture::make_test_image(32, 24, 3, 3);
  bases[2].components = {
      {1, 1, 1, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};
  bases[2].quality = 95;
  bases[2].restart_interval = 1;
  // 4:2:2 at low quality, a restart every five MCUs.
  bases[3].source = fixture::make_test_image(64, 64, 3, 11);
  bases[3].components = {
      {1, 2, 1, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};
  bases[3].quality = 30;
  bases[3].restart_interval = 5;
  // 4:2:0 at very low quality, a restart every MCU: blocks of only a DC
  // difference near a marker, whose plain refills would meet it.
  bases[8].source = fixture::make_test_image(64, 64, 3, 9);
  bases[8].quality = 10;
  bases[8].restart_interval = 1;
  std::mt19937 rng(12345);
  auto byte = [&rng] { return static_cast<std::uint8_t>(rng() & 255); };
  // Random tables, possibly overfull, over random data.
  for (int i = 4; i < 6; i++) {
    fixture::jpeg_spec& s = bases[i];
    s.width = s.height = 24;
    s.components = {{1, 1, 1, 0, 0, 0}};
    for (int cls = 0; cls < 2; cls++) {
      fixture::huffman_table_spec t;
      t.table_class = cls;
      int total = 0;
      for (int l = 0; l < 16; l++) {
        int count = static_cast<int>(rng() % (i == 4 ? 3 : 6));
        if (total + count > 256) count = 0;
        t.bits[l] = static_cast<std::uint8_t>(count);
        total += count;
      }
      for (int k = 0; k < total; k++) t.values.push_back(byte());
      s.huffman_tables.push_back(t);
    }
    fixture::scan_spec scan;
    scan.components = {0};
    scan.data = fixture::bytes(300);
    for (auto& b : *scan.data) b = byte();
    s.scans.push_back(scan);
    s.restart_interval = i == 5 ? 3 : 0;
  }
  // The usual tables over random data (codes of every length, 0xFF bytes
  // that start markers), one with restart markers sprinkled in: mostly the
  // due number, sometimes another, with stuffed zeros and fill bytes.
  for (int i = 6; i < 8; i++) {
    fixture::jpeg_spec& s = bases[i];
    s.width = s.height = 48;
    fixture::scan_spec scan;
    scan.components = {0, 1, 2};
    scan.data = fixture::bytes();
    int restart = 0;
    for (int n = 0; n < 900; n++) {
      scan.data->push_back(byte());
      if (i == 7 && rng() % 12 == 0) {
        std::uint32_t what = rng() % 8;
        if (what == 0) scan.data->insert(scan.data->end(), {0xFF, 0x00});
        if (what == 1) scan.data->insert(scan.data->end(), {0xFF, 0xFF});
        int code = 0xD0 + (what == 2 ? byte() % 8 : restart++ % 8);
        scan.data->insert(scan.data->end(),
                          {0xFF, static_cast<std::uint8_t>(code)});
      }
    }
    s.scans.push_back(scan);
    s.restart_interval = i == 7 ? 1 : 0;
  }

  for (std::size_t b = 0; b < bases.size(); b++) {
    const std::string base = "base " + std::to_string(b);
    fixture::bytes jpg = fixture::write_jpeg(bases[b]);
    std::size_t data = entropy_data_start(jpg);
    ASSERT_NE(data, fixture::npos);
    bool damage_shown = false;  // some variant decoded with a warning
    for (int variant = 0; variant < 60; variant++) {
      fixture::bytes v = jpg;
      std::size_t span = v.size() - data;
      std::size_t at = data + rng() % span;
      switch (variant % 6) {
        case 0:  // the file as written
          if (variant) {
            for (int n = 0; n < 3; n++) v[data + rng() % span] = byte();
          }
          break;
        case 1:
          v = fixture::truncated(v, at);
          break;
        case 2:
          v = fixture::inserted(v, at, {0xFF, byte(), byte()});
          break;
        case 3:
          v[at] = 0xFF;
          break;
        case 4:  // a restart marker of any number
          v = fixture::inserted(
              v, at, {0xFF, static_cast<std::uint8_t>(0xD0 + byte() % 8)});
          break;
        case 5:  // a byte dropped
          v.erase(v.begin() + static_cast<std::ptrdiff_t>(at));
          break;
      }
      const corpus_outcome o =
          expect_same_decoding(v, base + " variant " + std::to_string(variant));
      damage_shown = damage_shown || o.warnings > 0;
      // A file the writer coded from an image decodes cleanly as written.
      if (variant == 0 && bases[b].scans.empty()) {
        EXPECT_EQ(o.warnings, 0) << base;
        EXPECT_FALSE(o.failed) << base;
        EXPECT_EQ(o.scans, 1) << base;
      }
    }
    EXPECT_TRUE(damage_shown) << base;
  }
}

TEST(HuffmanDecoder, LookaheadDecoderMatchesPlainDecoderAtEveryOffset) {
  // A file with a restart before every MCU, cut, given a 0xFF or a flipped
  // bit at every byte of its entropy-coded data.
  fixture::jpeg_spec desc;
  desc.source = fixture::make_test_image(48, 16, 3, 5);
  desc.quality = 90;
  desc.restart_interval = 1;
  fixture::bytes jpg = fixture::write_jpeg(desc);
  std::size_t data = entropy_data_start(jpg);
  ASSERT_NE(data, fixture::npos);
  for (std::size_t at = data; at < jpg.size(); at++) {
    expect_same_decoding(fixture::truncated(jpg, at),
                         "cut at " + std::to_string(at));
    fixture::bytes v = jpg;
    v[at] = 0xFF;
    expect_same_decoding(v, "0xFF at " + std::to_string(at));
    v = jpg;
    v[at] ^= static_cast<std::uint8_t>(1 << (at % 8));
    expect_same_decoding(v, "bit flipped at " + std::to_string(at));
  }
}

TEST(HuffmanDecoder, LookaheadDecoderMatchesPlainDecoderOnCorpus) {
  // Every corpus file up to 1 MB, and the damaged ones of any size.
  const std::string dir = fixture::corpus_dir();
  const auto manifest = fixture::read_manifest(dir);
  if (manifest.empty()) GTEST_SKIP() << "no corpus";
  for (const fixture::corpus_file& row : manifest) {
    const std::string& name = row.name;
    std::FILE* f = std::fopen((dir + "/" + name).c_str(), "rb");
    if (!f) continue;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    std::rewind(f);
    if (size <= 1000000 || name.rfind("damaged-", 0) == 0) {
      corpus_outcome plain = decode_all_scans(f, kernel_level::plain, 4);
      for (kernel_level level : fast_kernel_levels_here()) {
        const std::string form = name + " (" + kernel_level_name(level);
        std::rewind(f);
        corpus_outcome lookup = decode_all_scans(f, level, 4);
        EXPECT_EQ(lookup, plain) << form << ")";
        std::rewind(f);
        corpus_outcome lookup_rows = decode_all_scans(f, level, 4, true);
        EXPECT_EQ(lookup_rows, plain) << form << ", look-up rows)";
      }
      std::rewind(f);
    }
    std::fclose(f);
  }
}
