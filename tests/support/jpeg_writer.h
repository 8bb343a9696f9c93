// Fixture JPEG writer: a small sequential Huffman encoder (ITU-T T.81
// baseline: forward DCT in double precision, quantization, Huffman coding
// with the typical tables of Annex K by default, byte stuffing, markers)
// that builds the test inputs of the decoder, plus byte-level edits for
// damaged files. Every field of the output can be set, including values a
// decoder must reject. Touches nothing outside its arguments.
//
//   fixture::jpeg_spec s;                 // 64x48 synthetic, 4:2:0, q75, JFIF
//   s.source = fixture::make_test_image(33, 17, 3);
//   s.restart_interval = 2;
//   std::vector<std::uint8_t> jpg = fixture::write_jpeg(s);
//
// Component data comes from the first of these that is set:
//   1. coefficients / dc_values: quantized coefficients given per block;
//   2. planes: one full-size plane per frame component (downsampled here);
//   3. source: grey or RGB (RGB -> YCbCr for 3+ components, grey -> Y and
//      flat 128 chroma; a one-component frame of an RGB source takes Y;
//      component i uses plane i % planes);
//   4. nothing: a make_test_image(width or 64, height or 48, 3).
//
// Progressive files (SOF2): the scans are a scan script, one scan_spec per
// scan with its band (ss..se) and successive approximation (ah_al = Ah << 4
// | Al), encoded by the rules of spectral selection and successive
// approximation: DC first (point transform by arithmetic shift, DC tables),
// DC refinement (one bit per block), AC first (magnitude shifted, EOB runs
// up to 32767 blocks) and AC refinement (correction bits, zero-history
// coefficients, EOB runs). Without custom Huffman tables each progressive
// scan gets its own tables, built from its symbol counts and written
// before its SOS. Ready-made scripts: successive_script(), spectral_script(),
// per_component_dc_script().
//
//   fixture::jpeg_spec p;
//   p.sof_marker = 0xC2;
//   p.scans = fixture::successive_script(3);   // the usual ten scans
//   bytes jpg = fixture::write_jpeg(p);
//
// Odd inputs: a short APP0 is jfif = false plus extra_segments =
// {{0xE0, {'J', 'F', 'I', 'F'}}}; a thumbnail whose data does not match its
// size is jfif_fields.thumbnail; an unknown sampling byte is
// component_spec::sampling_byte; a scan's data can be given as raw bytes.
// Everything else (zero sizes, bad lengths, wrong identifiers in SOS) is
// one byte edit away: find_marker(jpg, 0xC0) + offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/images.h"

namespace fixture {

using bytes = std::vector<std::uint8_t>;

struct component_spec {
  int id = 1;              // identifier byte (any 0..255)
  int h = 1, v = 1;        // sampling factors used for encoding (1..4)
  int quant_table = 0;     // Tq written in SOF (any 0..255)
  int dc_table = 0;        // Td written in SOS (0..15)
  int ac_table = 0;        // Ta written in SOS (0..15)
  int sampling_byte = -1;  // >= 0: written in SOF instead of h << 4 | v
};

// Quantization table; values in natural (row-major) order, written in
// zigzag order. precision 0 writes 8-bit entries, any other value 16-bit
// entries (the byte written is precision << 4 | number).
struct quant_table_spec {
  int number = 0;
  int precision = 0;
  std::array<std::uint16_t, 64> values{};
  int scan = 0;  // 0: in the header; k > 0: before the SOS of scan k
};

// Huffman table written as given: counts of codes of length 1..16 and the
// symbols. The byte written is table_class << 4 | number unless index_byte
// is set.
struct huffman_table_spec {
  int table_class = 0;  // 0 DC, 1 AC
  int number = 0;
  std::array<std::uint8_t, 16> bits{};
  std::vector<std::uint8_t> values{};
  int index_byte = -1;
  int scan = 0;  // 0: in the header; k > 0: before the SOS of scan k
};

struct scan_spec {
  std::vector<int> components{};  // indices into jpeg_spec::components
  int ss = 0, se = 63, ah_al = 0;
  int restart_interval = -1;  // >= 0: DRI before this scan, used from here on
  std::optional<bytes>
      data{};  // entropy-coded bytes written instead of encoding
};

// Progressive scans. ah = al + 1 in the refinements.
scan_spec dc_first(std::vector<int> components, int al = 0);
scan_spec dc_refine(std::vector<int> components, int al);
scan_spec ac_first(int component, int ss, int se, int al = 0);
scan_spec ac_refine(int component, int ss, int se, int al);

// Scan scripts for a frame of `components` components (1, 3 or 4).
// successive_script: the usual successive-approximation script; for three
// components the ten scans
//   DC Al=1 (all); Y 1..5 Al=2; Cr 1..63 Al=1; Cb 1..63 Al=1; Y 6..63 Al=2;
//   Y 1..63 Ah=2 Al=1; DC Ah=1 Al=0 (all); Cr 1..63 Ah=1; Cb 1..63 Ah=1;
//   Y 1..63 Ah=1 Al=0
// (grey: the Y scans and the DC scans; a fourth component: like Cb, after it).
// spectral_script: no successive approximation: DC (all), then per
// component 1..5, 6..20 and 21..63.
// per_component_dc_script: per component DC, 1..63.
std::vector<scan_spec> successive_script(int components);
std::vector<scan_spec> spectral_script(int components);
std::vector<scan_spec> per_component_dc_script(int components);

enum class place {
  after_app0,    // straight after SOI / APP0
  before_frame,  // after the header DQT segments, before SOF
  before_scan,   // before the SOS of scan `scan` (after its tables)
  before_eoi,    // after the last scan's data
};

// A segment the writer does not generate itself (APPn, COM, DNL, an odd
// APP0, ...). Written as FF marker, length (payload + 2), payload; with
// raw = true as FF marker followed by the payload only (RSTn, TEM, junk).
struct extra_segment {
  std::uint8_t marker = 0xFE;
  bytes payload{};
  place where = place::after_app0;
  int scan = 0;
  bool raw = false;
};

// An Adobe APP14 segment (after SOI or APP0): identifier "Adobe", version
// 100, flags 0 and 0, then the colour transform byte (0: components as
// stored, 1: YCbCr, 2: YCCK).
extra_segment adobe_segment(int transform);

struct jfif_spec {
  std::uint8_t major = 1, minor = 1;
  std::uint8_t density_unit = 0;
  std::uint16_t x_density = 1, y_density = 1;
  std::uint8_t thumb_width = 0, thumb_height = 0;
  // Thumbnail bytes; default: 3 * thumb_width * thumb_height bytes of 0x80.
  std::optional<bytes> thumbnail{};
};

// Quantized coefficients of one block, natural (row-major) order.
using quantized_block = std::array<int, 64>;

struct jpeg_spec {
  image source{};
  std::vector<image> planes{};
  // Per component, the blocks of its padded grid (block_grid) in raster
  // order. dc_values gives only the quantized DC of each block.
  std::vector<std::vector<quantized_block>> coefficients{};
  std::vector<std::vector<int>> dc_values{};

  int width = 0, height = 0;  // frame size; 0: the source size (or 64 x 48)
  std::vector<component_spec> components = {
      {1, 2, 2, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};

  int quality = 75;  // scales the Annex K tables (usual 5000/q, 200-2q rule)
  // Empty: every table number 0..3 the components use is defined from the
  // scaled Annex K tables (0 luminance, others chrominance).
  std::vector<quant_table_spec> quant_tables{};
  // Empty: every DC/AC table 0..3 the scans use is defined from the Annex K
  // typical tables (0 luminance, others chrominance).
  std::vector<huffman_table_spec> huffman_tables{};
  bool one_dqt_segment = false;  // tables of one place share a segment
  bool one_dht_segment = false;

  // Empty: one scan with every component in frame order.
  std::vector<scan_spec> scans{};

  std::uint8_t sof_marker = 0xC0;
  // How the scans are encoded: by_marker is progressive for SOF2 (0xC2)
  // and sequential otherwise.
  enum class coding { by_marker, sequential, progressive };
  coding scan_coding = coding::by_marker;
  // Sequential files too get per-scan tables from their symbol counts
  // (when huffman_tables is empty).
  bool optimal_huffman = false;
  int precision = 8;             // written only; samples are 8-bit
  int sof_component_count = -1;  // >= 0: count byte written instead
  int restart_interval = 0;      // DRI in the header when > 0
  bool jfif = true;
  jfif_spec jfif_fields{};
  std::vector<extra_segment> extra_segments{};
  bool write_eoi = true;
};

// Encodes the description. A table number with no table written encodes with the
// Annex K table (quantization: scaled luminance table); a symbol missing
// from a custom Huffman table throws std::invalid_argument.
bytes write_jpeg(const jpeg_spec& spec);

// The quantized coefficients the writer encodes for each component: the
// blocks of its padded grid, raster order; from samples they are quantized
// with the table in force when the component's first scan starts.
std::vector<std::vector<quantized_block>> quantized_coefficients(
    const jpeg_spec& spec);

// The coefficients a decoder holds after the scans of spec (all of them,
// or the first `scans`): what the scans reach of quantized_coefficients,
// with the bits below each coefficient's last successive-approximation
// bit cleared (DC by arithmetic shift, AC on the magnitude); zero where no
// scan reached. A single-component scan reaches only the component's own
// blocks (component_size / 8, rounded up), an interleaved scan the whole
// padded grid. Assumes a script in an order the standard allows.
// Given as spec.coefficients to a sequential spec, it makes the
// sequential twin of a progressive file.
std::vector<std::vector<quantized_block>> carried_coefficients(
    const jpeg_spec& spec, int scans = -1);

// A Huffman table for these symbol counts (code lengths limited to 16,
// no code of all 1-bits); symbols with count 0 are left out.
huffman_table_spec optimal_huffman_table(const std::array<long, 256>& counts,
                                         int table_class, int number);

// Annex K table (0: luminance K.1, otherwise chrominance K.2) scaled by
// quality 1..100 and clamped to 1..255 (1..32767 when sixteen_bit).
quant_table_spec standard_quant_table(int which, int quality, int number,
                                      bool sixteen_bit = false);
// Annex K.3 typical tables: class 0/1, which 0 luminance, else chrominance.
huffman_table_spec standard_huffman_table(int table_class, int which,
                                          int number);

// Block grid of component c as the writer pads it: MCUs across x h by MCUs
// down x v (MCU of 8*hmax x 8*vmax pixels). A scan of that component alone
// covers only the top-left ceil(Xc/8) x ceil(Yc/8) blocks, with
// Xc = ceil(width * h / hmax), Yc likewise.
struct grid {
  int width = 0, height = 0;
};
grid block_grid(const jpeg_spec& spec, int c);
grid component_size(const jpeg_spec& spec, int c);  // Xc x Yc in samples

// Zigzag order: natural position of the k-th coefficient.
extern const std::array<int, 64> zigzag_order;

// Bit writer of the entropy-coded segment: MSB first, 0xFF followed by a
// stuffed 0x00, padding with 1-bits.
class bit_writer {
 public:
  explicit bit_writer(bytes& out) : out_(out) {}
  void put(std::uint32_t value, int count);  // low `count` bits, count <= 24
  void flush();                              // pad to a byte with 1-bits
 private:
  bytes& out_;
  std::uint32_t acc_ = 0;
  int held_ = 0;
};

// --- Byte-level edits -------------------------------------------------------
// The edits take the file by value and return the changed copy; those that
// name a marker throw std::invalid_argument when it is absent.

struct marker_info {
  std::size_t offset = 0;  // of the 0xFF
  std::uint8_t code = 0;
  std::size_t size = 2;  // marker plus segment (2 for RSTn, SOI, EOI, TEM)
};
// Walks the stream: segments by their lengths, entropy-coded data byte by
// byte (stuffed zeros and fill bytes skipped). Stops at the end or at a
// length that runs past the end.
std::vector<marker_info> list_markers(const bytes& jpg);

constexpr std::size_t npos = static_cast<std::size_t>(-1);
// Offset of the 0xFF of the n-th (from 0) marker with this code, or npos.
std::size_t find_marker(const bytes& jpg, std::uint8_t code, int n = 0);
// Offset of the n-th RSTn marker of any number, or npos.
std::size_t find_restart(const bytes& jpg, int n = 0);

bytes truncated(bytes jpg, std::size_t size);
bytes inserted(bytes jpg, std::size_t offset, const bytes& what);
// Replaces the code byte of the n-th marker with this code.
bytes with_marker_code(bytes jpg, std::uint8_t code, int n,
                       std::uint8_t new_code);
// Removes the n-th marker with this code (with its whole segment).
bytes without_marker(bytes jpg, std::uint8_t code, int n = 0);
// Inserts bytes before the n-th marker with this code.
bytes with_garbage_before(bytes jpg, std::uint8_t code, int n,
                          const bytes& garbage);
// Replaces / removes the n-th RST marker (counting all RSTn together).
bytes with_restart_replaced(bytes jpg, int n, std::uint8_t new_code);
bytes without_restart(bytes jpg, int n);

bool write_file(const std::string& path, const bytes& data);

}  // namespace fixture
