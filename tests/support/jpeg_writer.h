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
