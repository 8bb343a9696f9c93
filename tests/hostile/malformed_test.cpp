// Malformed files, one row per class of bad input, decoded in process with
// decode_stream to a PPM/PGM file. Each row states the whole outcome: the
// exit status, everything printed at trace level 0 (the first warning and,
// for status 1, the fatal message), and for status 0 the size of the image
// and, where the arithmetic fixes it, the value of every pixel.
//
// Most files are "flat": one-code Huffman tables (DC code 0 = category 0,
// AC code 0 = end of block) and entropy-coded bytes given directly, so that
// every block is zero, every sample 128, and every byte the bit reader
// meets is known. YCbCr (128, 128, 128) converts to (129, 127, 129) and
// (128, 128, 0), a chroma plane that no scan wrote, to (0, 219, 129).

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "frontend/decode.h"
#include "tests/support/images.h"
#include "tests/support/in_memory_decode.h"
#include "tests/support/jpeg_writer.h"

namespace {

using fixture::bytes;
using fixture::component_spec;
using fixture::extra_segment;
using fixture::huffman_table_spec;
using fixture::jpeg_spec;
using fixture::place;
using fixture::scan_spec;

// ---- building blocks -------------------------------------------------------

huffman_table_spec table(int cls, int number, std::vector<int> counts,
                         std::vector<std::uint8_t> values) {
  huffman_table_spec t;
  t.table_class = cls;
  t.number = number;
  for (std::size_t i = 0; i < counts.size() && i < 16; i++)
    t.bits[i] = static_cast<std::uint8_t>(counts[i]);
  t.values = std::move(values);
  return t;
}

// One code each: DC '0' -> category 0, AC '0' -> end of block.
std::vector<huffman_table_spec> one_code_tables() {
  return {table(0, 0, {1}, {0}), table(1, 0, {1}, {0x00})};
}

// Bytes of zero bits for this many blocks of two bits each.
bytes zero_bits(int blocks) { return bytes((2 * blocks + 7) / 8, 0); }

scan_spec scan_of(std::vector<int> comps, bytes data) {
  scan_spec s;
  s.components = std::move(comps);
  s.data = std::move(data);
  return s;
}

// 16x16 YCbCr 4:2:0, one MCU of six blocks, all tables 0.
jpeg_spec flat_ycc() {
  jpeg_spec s;
  s.width = s.height = 16;
  s.components = {{1, 2, 2, 0, 0, 0}, {2, 1, 1, 1, 0, 0}, {3, 1, 1, 1, 0, 0}};
  s.huffman_tables = one_code_tables();
  s.scans = {scan_of({0, 1, 2}, zero_bits(6))};
  return s;
}

// Grayscale w x h, one scan of zero bits.
jpeg_spec flat_gray(int w = 8, int h = 8) {
  jpeg_spec s;
  s.width = w;
  s.height = h;
  s.components = {{1, 1, 1, 0, 0, 0}};
  s.huffman_tables = one_code_tables();
  s.scans = {scan_of({0}, zero_bits(((w + 7) / 8) * ((h + 7) / 8)))};
  return s;
}

// 32x8 grayscale, four one-block MCUs, restart interval 1, with the
// entropy-coded bytes given (0x00 per MCU, markers as listed).
bytes gray_restarts(bytes data) {
  jpeg_spec s = flat_gray(32, 8);
  s.restart_interval = 1;
  s.scans[0].data = std::move(data);
  return fixture::write_jpeg(s);
}

// A picture with real content: 4:2:0, 24x16, standard tables.
jpeg_spec picture() {
  jpeg_spec s;
  s.source = fixture::make_test_image(24, 16, 3);
  return s;
}

extra_segment segment(std::uint8_t marker, bytes payload, place where,
                      int scan = 0) {
  return {marker, std::move(payload), where, scan, false};
}
extra_segment raw(std::uint8_t marker, bytes payload, place where,
                  int scan = 0) {
  return {marker, std::move(payload), where, scan, true};
}

bytes with(jpeg_spec s, extra_segment e) {
  s.extra_segments.push_back(std::move(e));
  return fixture::write_jpeg(s);
}

// Overwrites bytes from offset `at` past the 0xFF of the n-th `code` marker.
bytes patched(bytes jpg, std::uint8_t code, std::size_t at, bytes values,
              int n = 0) {
  std::size_t base = fixture::find_marker(jpg, code, n);
  if (base == fixture::npos) throw std::invalid_argument("marker not found");
  for (std::size_t i = 0; i < values.size(); i++)
    jpg[base + at + i] = values[i];
  return jpg;
}

// The file up to `at` bytes past the n-th `code` marker.
bytes cut_in(const bytes& jpg, std::uint8_t code, std::size_t at, int n = 0) {
  return fixture::truncated(jpg, fixture::find_marker(jpg, code, n) + at);
}

// A DHT payload with one code of length 1 and the given index byte.
bytes dht_payload(std::uint8_t index) {
  bytes p = {index, 1};
  p.resize(17, 0);
  p.push_back(0);
  return p;
}

// 16x16 4:2:0 with 16-bit quantization tables of entries 65535 (-1) and
// 32768 (-32768), and blocks of the largest coefficients the categories
// allow: DC alternating +-16383 (differences of 32766), AC +-32767.
bytes extreme_coefficients() {
  jpeg_spec s;
  s.width = s.height = 16;
  s.components = {{1, 2, 2, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};
  fixture::quant_table_spec q0, q1;
  q0.number = 0;
  q1.number = 1;
  q0.precision = q1.precision = 1;
  q0.values.fill(65535);
  q1.values.fill(32768);
  q1.values[0] = 40000;
  s.quant_tables = {q0, q1};
  // DC: 16 codes of length 4 (categories 0..15). AC: every symbol, 255
  // with codes of length 8 and the last (0xFF) with one of length 9.
  std::vector<std::uint8_t> dc_symbols, ac_symbols;
  for (int i = 0; i < 16; i++)
    dc_symbols.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0; i < 256; i++)
    ac_symbols.push_back(static_cast<std::uint8_t>(i));
  for (int n = 0; n < 2; n++) {
    s.huffman_tables.push_back(table(0, n, {0, 0, 0, 16}, dc_symbols));
    s.huffman_tables.push_back(
        table(1, n, {0, 0, 0, 0, 0, 0, 0, 255, 1}, ac_symbols));
  }
  fixture::quantized_block big;
  for (int k = 0; k < 64; k++) big[k] = (k % 2) ? 32767 : -32767;
  for (int c = 0; c < 3; c++) {
    fixture::grid g = fixture::block_grid(s, c);
    std::vector<fixture::quantized_block> blocks(
        static_cast<std::size_t>(g.width * g.height), big);
    for (std::size_t b = 0; b < blocks.size(); b++)
      blocks[b][0] = (b % 2) ? -16383 : 16383;
    s.coefficients.push_back(blocks);
  }
  return fixture::write_jpeg(s);
}

// ---- the table -------------------------------------------------------------

enum class switches { ppm, ppm_smoothing, ppm_two_pass };

struct malformed_case {
  const char* name;
  bytes (*make)();
  int status;
  const char* messages;  // everything printed at trace level 0
  int width = 0, height = 0;
  std::array<int, 3> pixel = {-1, -1, -1};  // every pixel, when >= 0
  switches settings = switches::ppm;
};

const std::array<int, 3> ycc_neutral = {129, 127, 129};
const std::array<int, 3> ycc_no_cr = {0, 219, 129};
const std::array<int, 3> grey = {128, -1, -1};
constexpr const char* eof = "Premature EOF in JPEG file\n";

const malformed_case cases[] = {
    // Sanity rows: the flat files themselves decode without a message.
    {"flat_ycc", [] { return fixture::write_jpeg(flat_ycc()); }, 0, "", 16, 16,
     ycc_neutral},
    {"restarts_intact",
     [] {
       return gray_restarts({0, 0xFF, 0xD0, 0, 0xFF, 0xD1, 0, 0xFF, 0xD2, 0});
     },
     0, "", 32, 8, grey},

    // ---- truncation inside every kind of segment and inside the data ----
    {"empty_file", [] { return bytes{}; }, 1,
     "Premature EOF in JPEG file\nNot a JPEG file\n"},
    {"not_jpeg",
     [] {
       return bytes{0x00, 0xD8, 0xFF, 0xD8};
     },
     1, "Not a JPEG file\n"},
    {"cut_in_soi", [] { return bytes{0xFF}; }, 1,
     "Premature EOF in JPEG file\nNot a JPEG file\n"},
    // The major version byte comes from the fake EOI: 0xFF, then 0xD9.
    {"cut_in_app0",
     [] { return cut_in(fixture::write_jpeg(flat_ycc()), 0xE0, 9); }, 1,
     "Premature EOF in JPEG file\n"
     "Unsupported JFIF revision number 255.217\n"},
    {"cut_in_dqt",
     [] { return cut_in(fixture::write_jpeg(flat_ycc()), 0xDB, 10); }, 1,
     "Premature EOF in JPEG file\nUnsupported SOF marker type 0xd9\n"},
    // Height and width read as 0xFFD9, the count as 0xFF.
    {"cut_in_sof",
     [] { return cut_in(fixture::write_jpeg(flat_ycc()), 0xC0, 5); }, 1,
     "Premature EOF in JPEG file\nBogus SOF length\n"},
    {"cut_in_dht",
     [] { return cut_in(fixture::write_jpeg(flat_ycc()), 0xC4, 5); }, 1,
     "Premature EOF in JPEG file\nBogus DHT counts\n"},
    {"cut_in_dri",
     [] {
       jpeg_spec s = flat_gray();
       s.restart_interval = 1;
       return cut_in(fixture::write_jpeg(s), 0xDD, 4);
     },
     1, "Premature EOF in JPEG file\nEmpty JPEG file\n"},
    // The index byte comes from the fake EOI.
    {"cut_in_dac",
     [] {
       bytes jpg =
           with(flat_ycc(), segment(0xCC, {0, 0x10}, place::before_frame));
       return cut_in(jpg, 0xCC, 4);
     },
     1, "Premature EOF in JPEG file\nBogus DAC index 255\n"},
    {"cut_in_sos",
     [] { return cut_in(fixture::write_jpeg(flat_ycc()), 0xDA, 5); }, 1,
     "Premature EOF in JPEG file\nInvalid component number in SOS\n"},
    {"cut_in_skipped_segment",
     [] {
       bytes jpg =
           with(flat_ycc(), segment(0xFE, bytes(10, 'c'), place::after_app0));
       return cut_in(jpg, 0xFE, 6);
     },
     1, "Premature EOF in JPEG file\nUnsupported SOF marker type 0xd9\n"},
    {"cut_in_data",
     [] {
       bytes jpg = fixture::write_jpeg(picture());
       std::size_t sos = fixture::find_marker(jpg, 0xDA);
       return fixture::truncated(jpg, sos + (jpg.size() - sos) / 2);
     },
     0, eof, 24, 16},
    {"no_eoi",
     [] {
       jpeg_spec s = picture();
       s.write_eoi = false;
       return fixture::write_jpeg(s);
     },
     0, eof, 24, 16},
    {"no_scan",
     [] {
       bytes jpg = fixture::write_jpeg(flat_ycc());
       jpg = fixture::truncated(jpg, fixture::find_marker(jpg, 0xDA));
       jpg.push_back(0xFF);
       jpg.push_back(0xD9);
       return jpg;
     },
     1, "Empty JPEG file\n"},

    // ---- frame header ----
    {"height_zero",
     [] {
       return patched(fixture::write_jpeg(flat_ycc()), 0xC0, 5, {0, 0});
     },
     1, "Empty JPEG image (DNL not supported)\n"},
    {"width_zero",
     [] {
       return patched(fixture::write_jpeg(flat_ycc()), 0xC0, 7, {0, 0});
     },
     1, "Empty JPEG image (DNL not supported)\n"},
    // The data covers one block; the rest decodes from zero bits.
    {"width_65535",
     [] {
       return patched(fixture::write_jpeg(flat_gray()), 0xC0, 7, {0xFF, 0xFF});
     },
     0, "Corrupt JPEG data: premature end of data segment\n", 65535, 8, grey},
    {"height_65535",
     [] {
       return patched(fixture::write_jpeg(flat_gray()), 0xC0, 5, {0xFF, 0xFF});
     },
     0, "Corrupt JPEG data: premature end of data segment\n", 8, 65535, grey},
    {"precision_12",
     [] {
       jpeg_spec s = flat_ycc();
       s.precision = 12;
       return fixture::write_jpeg(s);
     },
     1, "Unsupported JPEG data precision\n"},
    {"sof_length_0",
     [] {
       return patched(fixture::write_jpeg(flat_ycc()), 0xC0, 2, {0, 0});
     },
     1, "Bogus SOF length\n"},
    {"sof2_progressive",
     [] {
       jpeg_spec s = flat_ycc();
       s.sof_marker = 0xC2;
       return fixture::write_jpeg(s);
     },
     1, "Invalid progressive parameters Ss=0 Se=63 Ah=0 Al=0\n"},
    {"sof9_arithmetic",
     [] {
       jpeg_spec s = flat_ycc();
       s.sof_marker = 0xC9;
       return fixture::write_jpeg(s);
     },
     1, "Arithmetic coding not supported\n"},
    {"components_0",
     [] {
       jpeg_spec s = flat_ycc();
       s.sof_component_count = 0;
       return fixture::write_jpeg(s);
     },
     1, "Empty JPEG image (DNL not supported)\n"},
    {"components_2",
     [] {
       jpeg_spec s = flat_ycc();
       s.components.pop_back();
       s.scans = {scan_of({0, 1}, zero_bits(5))};
       return fixture::write_jpeg(s);
     },
     1, "Unsupported JPEG colorspace\n"},
    {"components_5",
     [] {
       jpeg_spec s = flat_ycc();
       s.components.push_back({4, 1, 1, 1, 0, 0});
       s.components.push_back({5, 1, 1, 1, 0, 0});
       s.scans = {scan_of({0, 1, 2, 3}, zero_bits(7)),
                  scan_of({4}, zero_bits(1))};
       return fixture::write_jpeg(s);
     },
     1, "Unsupported JPEG colorspace\n"},
    {"components_255",
     [] {
       jpeg_spec s = flat_gray();
       s.components.clear();
       for (int i = 0; i < 255; i++) s.components.push_back({i, 1, 1, 0, 0, 0});
       return fixture::write_jpeg(s);
     },
     1, "Unsupported JPEG colorspace\n"},
    {"sampling_0",
     [] {
       jpeg_spec s = flat_ycc();
       s.components[1].sampling_byte = 0x01;
       return fixture::write_jpeg(s);
     },
     1, "Bogus sampling factors\n"},
    {"sampling_5",
     [] {
       jpeg_spec s = flat_ycc();
       s.components[0].sampling_byte = 0x51;
       return fixture::write_jpeg(s);
     },
     1, "Bogus sampling factors\n"},
    {"sampling_15",
     [] {
       jpeg_spec s = flat_ycc();
       s.components[2].sampling_byte = 0xFF;
       return fixture::write_jpeg(s);
     },
     1, "Bogus sampling factors\n"},
    {"sampling_11_blocks",
     [] {
       jpeg_spec s = flat_ycc();
       s.components[0].h = s.components[0].v = 3;
       return fixture::write_jpeg(s);
     },
     1, "Sampling factors too large for interleaved scan\n"},

    // ---- quantization tables ----
    {"dqt_table_4",
     [] {
       bytes p(65, 1);
       p[0] = 0x04;
       return with(flat_ycc(), segment(0xDB, p, place::before_frame));
     },
     1, "Bogus table number 4\n"},

    {"sof_quant_table_4",
     [] {
       jpeg_spec s = flat_ycc();
       s.components[1].quant_table = 4;
       return fixture::write_jpeg(s);
     },
     1, "Use of undefined quantization table\n"},
    {"undefined_quant_table",
     [] {
       jpeg_spec s = flat_ycc();
       s.quant_tables = {fixture::standard_quant_table(0, 75, 0)};
       return fixture::write_jpeg(s);
     },
     1, "Use of undefined quantization table\n"},
    // Entries above 32767 read as negative; with the largest coefficients
    // every product wraps in 16 bits and the transform sees extreme
    // values: the image still comes out whole (and sanitizer-clean).
    {"quant_16bit_extreme", extreme_coefficients, 0, "", 16, 16},
    {"quant_16bit_extreme_smoothed",
     extreme_coefficients,
     0,
     "",
     16,
     16,
     {-1, -1, -1},
     switches::ppm_smoothing},
    {"quant_16bit_extreme_two_pass",
     extreme_coefficients,
     0,
     "",
     16,
     16,
     {-1, -1, -1},
     switches::ppm_two_pass},

    // ---- Huffman tables ----
    {"dht_counts_257",
     [] {
       bytes p(17, 0);
       p[8] = 255;
       p[9] = 2;
       return with(flat_ycc(), segment(0xC4, p, place::before_frame));
     },
     1, "Bogus DHT counts\n"},
    {"dht_index_0x04",
     [] {
       return with(flat_ycc(),
                   segment(0xC4, dht_payload(0x04), place::before_frame));
     },
     1, "Bogus DHT index 4\n"},
    {"dht_index_0x14",
     [] {
       return with(flat_ycc(),
                   segment(0xC4, dht_payload(0x14), place::before_frame));
     },
     1, "Bogus DHT index 4\n"},
    {"dht_index_0x20",
     [] {
       return with(flat_ycc(),
                   segment(0xC4, dht_payload(0x20), place::before_frame));
     },
     1, "Bogus DHT index 32\n"},
    {"dht_index_0xff",
     [] {
       return with(flat_ycc(),
                   segment(0xC4, dht_payload(0xFF), place::before_frame));
     },
     1, "Bogus DHT index 239\n"},
    // Three codes of length 1: both one-bit values decode (as the first two
    // symbols); nothing is read outside the table.
    {"dht_overfull",
     [] {
       jpeg_spec s = flat_ycc();
       s.huffman_tables = {table(0, 0, {3}, {0, 0, 0}),
                           table(1, 0, {3}, {0, 0, 0})};
       return fixture::write_jpeg(s);
     },
     0, "", 16, 16, ycc_neutral},
    // Every code length used up to 16 bits, then codes past 0xFFFF.
    {"dht_overfull_16_bits",
     [] {
       jpeg_spec s = flat_ycc();
       std::vector<int> counts = {1, 1, 1, 1, 1, 1, 1, 1,
                                  1, 1, 1, 1, 1, 0, 1, 10};
       std::vector<std::uint8_t> symbols(24, 0);
       s.huffman_tables = {table(0, 0, counts, symbols),
                           table(1, 0, counts, symbols)};
       // All one bits: 16 of them reach code 0xFFFF, whose 16-bit code
       // range wrapped, so every symbol takes 17 bits: 6 blocks x 34 bits.
       bytes ones;
       for (int i = 0; i < 26; i++) ones.insert(ones.end(), {0xFF, 0x00});
       s.scans[0].data = ones;
       return fixture::write_jpeg(s);
     },
     0, "Corrupt JPEG data: bad Huffman code\n", 16, 16, ycc_neutral},
    {"dht_no_codes",
     [] {
       jpeg_spec s = flat_gray();
       s.huffman_tables = {table(0, 0, {}, {}), table(1, 0, {1}, {0})};
       s.scans[0].data = bytes(3, 0);  // 17 bits of DC, 1 of AC
       return fixture::write_jpeg(s);
     },
     0, "Corrupt JPEG data: bad Huffman code\n", 8, 8, grey},
    // A DC category above 15 is corrupt data: a difference of 0.
    {"dc_category_16",
     [] {
       jpeg_spec s = flat_ycc();
       s.huffman_tables[0] = table(0, 0, {1}, {16});
       return fixture::write_jpeg(s);
     },
     0, "Corrupt JPEG data: bad Huffman code\n", 16, 16, ycc_neutral},
    {"dc_category_255",
     [] {
       jpeg_spec s = flat_ycc();
       s.huffman_tables[0] = table(0, 0, {1}, {255});
       return fixture::write_jpeg(s);
     },
     0, "Corrupt JPEG data: bad Huffman code\n", 16, 16, ycc_neutral},
    // Runs of 15 carry k to 16, 32, 48 and then past 63: the block ends and
    // the last value is dropped.
    {"ac_run_past_63",
     [] {
       jpeg_spec s = flat_gray();
       s.huffman_tables[1] = table(1, 0, {1}, {0xF1});
       s.scans[0].data = bytes(2, 0);  // 1 + 4 x 2 bits
       return fixture::write_jpeg(s);
     },
     0, "", 8, 8},
    {"undefined_huffman_table",
     [] {
       jpeg_spec s = flat_ycc();
       s.components[2].dc_table = 2;
       return fixture::write_jpeg(s);
     },
     1, "Use of undefined Huffman table\n"},
    {"huffman_table_number_5",
     [] {
       jpeg_spec s = flat_ycc();
       s.components[1].ac_table = 5;
       return fixture::write_jpeg(s);
     },
     1, "Use of undefined Huffman table\n"},

    // ---- arithmetic conditioning ----
    {"dac_index_32",
     [] {
       return with(flat_ycc(), segment(0xCC, {32, 0x10}, place::before_frame));
     },
     1, "Bogus DAC index 32\n"},
    {"dac_lower_above_upper",
     [] {
       return with(flat_ycc(), segment(0xCC, {0, 0x0F}, place::before_frame));
     },
     1, "Bogus DAC value 0xf\n"},

    // ---- scan header ----
    {"sos_unknown_component",
     [] { return patched(fixture::write_jpeg(flat_ycc()), 0xDA, 5, {9}); }, 1,
     "Invalid component number in SOS\n"},
    {"sos_five_components",
     [] {
       jpeg_spec s = flat_ycc();
       s.scans = {scan_of({0, 1, 2, 1, 2}, zero_bits(8))};
       return fixture::write_jpeg(s);
     },
     1, "Bogus SOS length\n"},
    {"sos_zero_components",
     [] {
       jpeg_spec s = flat_ycc();
       s.scans = {scan_of({}, {})};
       return fixture::write_jpeg(s);
     },
     1, "Bogus SOS length\n"},
    {"sos_length_1",
     [] {
       return patched(fixture::write_jpeg(flat_ycc()), 0xDA, 2, {0, 1});
     },
     1, "Bogus SOS length\n"},
    {"sos_length_long",
     [] { return patched(fixture::write_jpeg(flat_ycc()), 0xDA, 3, {13}); }, 1,
     "Bogus SOS length\n"},
    // Luminance twice and no Cr: the scan holds three components, so the
    // direct path runs; the Cr plane that nothing writes reads as zero.
    {"sos_duplicate_component",
     [] {
       jpeg_spec s = flat_ycc();
       s.scans = {scan_of({0, 0, 1}, zero_bits(9))};
       return fixture::write_jpeg(s);
     },
     0, "", 16, 16, ycc_no_cr},
    // The same with two-pass quantization: the stored planes are
    // prescanned, the Cr plane included.
    {"sos_duplicate_component_two_pass",
     [] {
       jpeg_spec s = flat_ycc();
       s.scans = {scan_of({0, 0, 1}, zero_bits(9))};
       return fixture::write_jpeg(s);
     },
     0,
     "",
     16,
     16,
     {-1, -1, -1},
     switches::ppm_two_pass},
    // Four scan components in a three-component frame.
    {"sos_more_than_frame",
     [] {
       jpeg_spec s = flat_ycc();
       s.scans = {scan_of({0, 1, 2, 0}, zero_bits(10))};
       return fixture::write_jpeg(s);
     },
     0, "", 16, 16, ycc_neutral},

    // ---- restart interval and markers ----
    {"dri_length_5",
     [] {
       return with(flat_ycc(), raw(0xDD, {0, 5, 0, 1, 0}, place::before_scan));
     },
     1, "Bogus length in DRI\n"},
    {"dri_length_0",
     [] {
       return with(flat_ycc(), raw(0xDD, {0, 0}, place::before_scan));
     },
     1, "Bogus length in DRI\n"},
    {"restart_missing",
     [] {
       return gray_restarts({0, 0, 0xFF, 0xD1, 0, 0xFF, 0xD2, 0});
     },
     0, "Corrupt JPEG data: 1 extraneous bytes before marker 0xd1\n", 32, 8,
     grey},
    {"restart_markers_absent",
     [] {
       return gray_restarts({0, 0, 0, 0});
     },
     0, "Corrupt JPEG data: 3 extraneous bytes before marker 0xd9\n", 32, 8,
     grey},
    {"restart_wrong",
     [] {
       return gray_restarts({0, 0xFF, 0xD5, 0, 0xFF, 0xD1, 0, 0xFF, 0xD2, 0});
     },
     0, "Corrupt JPEG data: found 0xd5 marker instead of RST0\n", 32, 8, grey},
    {"restart_duplicated",
     [] {
       return gray_restarts(
           {0, 0xFF, 0xD0, 0xFF, 0xD0, 0, 0xFF, 0xD1, 0, 0xFF, 0xD2, 0});
     },
     0, "Corrupt JPEG data: premature end of data segment\n", 32, 8, grey},
    {"restart_after_fill",
     [] {
       return gray_restarts(
           {0, 0xFF, 0xFF, 0xFF, 0xD0, 0, 0xFF, 0xD1, 0, 0xFF, 0xFF, 0xD2, 0});
     },
     0, "", 32, 8, grey},
    {"rst_between_segments",
     [] { return with(flat_ycc(), raw(0xD3, {}, place::before_frame)); }, 0, "",
     16, 16, ycc_neutral},

    // ---- fill bytes ----
    {"fill_before_eoi",
     [] {
       return with(flat_ycc(),
                   raw(0xFF, bytes(100000, 0xFF), place::before_eoi));
     },
     0, "", 16, 16, ycc_neutral},
    {"fill_to_end_of_file",
     [] {
       bytes jpg = {0xFF, 0xD8};
       jpg.resize(1000002, 0xFF);
       return jpg;
     },
     1, "Premature EOF in JPEG file\nUnsupported SOF marker type 0xd9\n"},
    {"junk_before_marker",
     [] {
       return fixture::with_garbage_before(fixture::write_jpeg(flat_ycc()),
                                           0xC0, 0, {1, 2, 3});
     },
     0, "Corrupt JPEG data: 3 extraneous bytes before marker 0xc0\n", 16, 16,
     ycc_neutral},

    // ---- segment lengths below 2 ----
    {"com_length_0",
     [] {
       return with(flat_ycc(), raw(0xFE, {0, 0}, place::after_app0));
     },
     0, "", 16, 16, ycc_neutral},
    {"dht_length_1",
     [] {
       return with(flat_ycc(), raw(0xC4, {0, 1}, place::before_frame));
     },
     0, "", 16, 16, ycc_neutral},
    {"dqt_length_0",
     [] {
       return with(flat_ycc(), raw(0xDB, {0, 0}, place::before_frame));
     },
     0, "", 16, 16, ycc_neutral},
    {"app0_length_0",
     [] {
       return with(flat_ycc(), raw(0xE0, {0, 0}, place::after_app0));
     },
     0, "", 16, 16, ycc_neutral},

    // ---- JFIF ----
    {"jfif_2_00",
     [] {
       jpeg_spec s = flat_ycc();
       s.jfif_fields.major = 2;
       s.jfif_fields.minor = 0;
       return fixture::write_jpeg(s);
     },
     1, "Unsupported JFIF revision number 2.00\n"},
    {"jfif_0_99",
     [] {
       jpeg_spec s = flat_ycc();
       s.jfif_fields.major = 0;
       s.jfif_fields.minor = 99;
       return fixture::write_jpeg(s);
     },
     1, "Unsupported JFIF revision number 0.99\n"},
    {"jfif_1_05",
     [] {
       jpeg_spec s = flat_ycc();
       s.jfif_fields.minor = 5;
       return fixture::write_jpeg(s);
     },
     0, "", 16, 16, ycc_neutral},
    {"app0_short_jfif",
     [] {
       jpeg_spec s = flat_ycc();
       s.jfif = false;
       return with(s,
                   segment(0xE0, {'J', 'F', 'I', 'F', 0}, place::after_app0));
     },
     0, "", 16, 16, ycc_neutral},
    {"thumbnail_size_mismatch",
     [] {
       jpeg_spec s = flat_ycc();
       s.jfif_fields.thumb_width = 4;
       s.jfif_fields.thumb_height = 4;
       s.jfif_fields.thumbnail = bytes(5, 0);
       return fixture::write_jpeg(s);
     },
     0, "", 16, 16, ycc_neutral},

    // ---- several scans ----
    {"component_never_arrives",
     [] {
       jpeg_spec s = flat_ycc();
       s.scans = {scan_of({0}, zero_bits(4)), scan_of({1}, zero_bits(1))};
       return fixture::write_jpeg(s);
     },
     0, "", 16, 16, ycc_no_cr},
    {"component_arrives_twice",
     [] {
       jpeg_spec s = flat_ycc();
       s.scans = {scan_of({0}, zero_bits(4)), scan_of({1}, zero_bits(1)),
                  scan_of({1}, zero_bits(1)), scan_of({2}, zero_bits(1))};
       return fixture::write_jpeg(s);
     },
     0, "", 16, 16, ycc_neutral},
    {"scan_after_complete_scan",
     [] {
       jpeg_spec s = flat_ycc();
       s.scans.push_back(scan_of({0}, zero_bits(4)));
       return fixture::write_jpeg(s);
     },
     0, "Didn't expect more than one scan\n", 16, 16, ycc_neutral},
    {"sof_between_scans",
     [] {
       jpeg_spec s = flat_ycc();
       s.scans = {scan_of({0}, zero_bits(4)), scan_of({1, 2}, zero_bits(2))};
       return with(
           s, raw(0xC0, {0, 8, 8, 0, 16, 0, 16, 0}, place::before_scan, 1));
     },
     1, "Unexpected marker 0xc0\n"},
    {"soi_between_scans",
     [] {
       jpeg_spec s = flat_ycc();
       s.scans = {scan_of({0}, zero_bits(4)), scan_of({1, 2}, zero_bits(2))};
       return with(s, raw(0xD8, {}, place::before_scan, 1));
     },
     1, "Unexpected marker 0xd8\n"},
};

// ---- running a row ---------------------------------------------------------

option_settings settings_for(switches sw) {
  option_settings s;
  s.output_format = file_format::ppm;
  if (sw == switches::ppm_smoothing) s.want_block_smoothing = 1;
  if (sw == switches::ppm_two_pass) s.requested_colors = 256;
  return s;
}

void PrintTo(const malformed_case& c, std::ostream* os) { *os << c.name; }

class Malformed : public testing::TestWithParam<malformed_case> {};

TEST_P(Malformed, EndsAsStated) {
  const malformed_case& c = GetParam();
  const fixture::decoded r =
      fixture::decode_in_memory(c.make(), settings_for(c.settings));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.messages, c.messages);
  if (c.status != 0) return;
  std::optional<fixture::image> img = fixture::parse_pnm(r.output);
  ASSERT_TRUE(img) << "no complete PPM/PGM file";
  EXPECT_EQ(img->width, c.width);
  EXPECT_EQ(img->height, c.height);
  if (c.pixel[0] < 0) return;
  const int channels = c.pixel[1] < 0 ? 1 : 3;
  ASSERT_EQ(img->channels, channels);
  int wrong = 0;
  for (std::size_t i = 0; i < img->pixels.size(); i++)
    if (img->pixels[i] != c.pixel[i % channels]) wrong++;
  EXPECT_EQ(wrong, 0) << "first pixel " << int(img->pixels[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Malformed, testing::ValuesIn(cases),
    [](const testing::TestParamInfo<malformed_case>& info) {
      return std::string(info.param.name);
    });

}  // namespace
