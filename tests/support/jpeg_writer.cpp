/*
 * Turns a description of a JPEG into the bytes of a file, and tells which quantized coefficients
 * that file holds. The frame geometry is fixed first, then each component gets a padded sample
 * plane or explicit coefficients, and the segments are written in file order with the tables in
 * force recorded as they go out. A scan is encoded into a sink: where tables are made per scan it
 * runs once to count symbols and again to emit codes, and both runs must yield the same symbols.
 * Further down are builders for progressive scan scripts and editors that damage a finished file
 * at a chosen marker.
 */
#include "tests/support/jpeg_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

namespace fixture {

// Maps a zigzag position to a natural (row * 8 + column) index: position 2 holds 8, which is row
// 1, column 0.
const std::array<int, 64> zigzag_order = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

namespace {

// ITU-T T.81 Table K.1 and K.2, natural order.
constexpr std::array<std::uint16_t, 64> luminance_quant = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<std::uint16_t, 64> chrominance_quant = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
    24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// ITU-T T.81 Annex K.3 typical Huffman tables.
constexpr std::array<std::uint8_t, 16> dc_luminance_bits = {
    0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
// Entry i counts the codes of i + 1 bits. Both DC lists add up to 12, matching the symbols 0 to 11
// that standard_huffman_table supplies.
constexpr std::array<std::uint8_t, 16> dc_chrominance_bits = {
    0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
// The counts add up to 162, the length of the value list below; 0x7d alone stands for 125 codes of
// 16 bits.
constexpr std::array<std::uint8_t, 16> ac_luminance_bits = {
    0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
constexpr std::array<std::uint8_t, 162> ac_luminance_values = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06,
    0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08,
    0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
    0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
    0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9,
    0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4,
    0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
// These counts must also add up to the 162 values that follow, 119 of them (0x77) with 16-bit
// codes.
constexpr std::array<std::uint8_t, 16> ac_chrominance_bits = {
    0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
constexpr std::array<std::uint8_t, 162> ac_chrominance_values = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41,
    0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91,
    0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
    0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74,
    0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
    0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
    0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4,
    0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// Encoder form of a Huffman table: code and length per symbol (Annex C).
struct huffman_codes {
  // Right-aligned: the low size[sym] bits are the code.
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> size{};  // 0: symbol not in the table
};

// Codes are handed out in counting order and doubled at each new length. With the typical DC
// luminance counts, symbol 0 gets 00, symbols 1 to 5 get 010 to 110, and symbol 6 gets 1110.
huffman_codes derive_codes(const huffman_table_spec& t) {
  huffman_codes hc;
  std::uint32_t code = 0;
  std::size_t p = 0;
  for (int l = 1; l <= 16; ++l) {
    // The second condition stops the walk when the counts promise more symbols than the list
    // holds.
    for (int i = 0; i < t.bits[l - 1] && p < t.values.size(); ++i, ++p) {
      std::uint8_t sym = t.values[p];
      // A symbol listed twice keeps its first, shortest code. The code counter still advances
      // below, so later symbols get the codes that belong to their positions.
      if (hc.size[sym] == 0) {
        hc.code[sym] = static_cast<std::uint16_t>(code);
        hc.size[sym] = static_cast<std::uint8_t>(l);
      }
      ++code;
    }
    code <<= 1;
  }
  return hc;
}

// The number of bits in the magnitude, which is the size part of a JPEG symbol: 0 gives 0, -5
// gives 3 and 255 gives 8.
int category(int v) {
  unsigned a = static_cast<unsigned>(v < 0 ? -v : v);
  int n = 0;
  while (a) ++n, a >>= 1;
  return n;
}

// c[u][x] = C(u)/2 * cos((2x+1) u pi / 16), so that
// F(u,v) = sum_y c[v][y] sum_x c[u][x] (s(x,y) - 128).
struct dct_table {
  double c[8][8];
  dct_table() {
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x)
        c[u][x] = (u == 0 ? std::sqrt(0.5) : 1.0) / 2.0 *
                  std::cos((2 * x + 1) * u * M_PI / 16.0);
  }
};
const dct_table dct;

// Forward DCT of the 8x8 block at (x0, y0) of a padded plane, quantized
// with q (natural order), results natural order.
void forward_dct(const std::uint8_t* plane, std::size_t stride,
                 const std::uint16_t* q, int* out) {
  // The transform is separable: rows first into this array, then columns, which takes 16
  // one-dimensional passes instead of a 64-term sum per coefficient.
  double rows[8][8];  // rows[y][u]
  for (int y = 0; y < 8; ++y) {
    const std::uint8_t* s = plane + y * stride;
    double in[8];
    // Samples are centred on zero first. A flat block of 144 becomes 16 throughout, its DC is 16 *
    // 8 = 128, and a divisor of 16 quantizes that to 8.
    for (int x = 0; x < 8; ++x) in[x] = double(s[x]) - 128.0;
    for (int u = 0; u < 8; ++u) {
      const double* cu = dct.c[u];
      rows[y][u] = cu[0] * in[0] + cu[1] * in[1] + cu[2] * in[2] +
                   cu[3] * in[3] + cu[4] * in[4] + cu[5] * in[5] +
                   cu[6] * in[6] + cu[7] * in[7];
    }
  }
  for (int v = 0; v < 8; ++v) {
    const double* cv = dct.c[v];
    for (int u = 0; u < 8; ++u) {
      double f = cv[0] * rows[0][u] + cv[1] * rows[1][u] + cv[2] * rows[2][u] +
                 cv[3] * rows[3][u] + cv[4] * rows[4][u] + cv[5] * rows[5][u] +
                 cv[6] * rows[6][u] + cv[7] * rows[7][u];
      const int k = v * 8 + u;
      // A zero table entry leaves the coefficient undivided, so a table holding zeros can be
      // written without a division by zero here.
      const double d = q[k] ? f / q[k] : f;
      // Rounded half away from zero; baseline categories keep DC within
      // 11 bits and AC within 10.
      const double lim = k == 0 ? 2047.0 : 1023.0;
      const double r = std::round(d);
      out[k] = static_cast<int>(r < -lim ? -lim : r > lim ? lim : r);
    }
  }
}

// Big-endian, as JPEG stores its 16-bit fields; higher bits of v are dropped.
void put16(bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The length field counts its own two bytes but not the marker, so a payload of 4 bytes is
// announced as 6. A payload above 65533 bytes would not fit the field.
void put_segment(bytes& out, std::uint8_t marker, const bytes& payload) {
  out.push_back(0xFF);
  out.push_back(marker);
  put16(out, static_cast<unsigned>(payload.size() + 2));
  out.insert(out.end(), payload.begin(), payload.end());
}

// Sizes shared by the sample preparation, the scan encoder and the frame header, so that all of
// them agree on the block grid.
struct frame_geometry {
  int width = 0, height = 0;
  int hmax = 1, vmax = 1;
  int mcus_x = 0, mcus_y = 0;
  // Kept within 1..4 for the arithmetic, whatever the component asks for; the frame header is
  // written from the unclamped spec values.
  std::vector<int> h, v;  // clamped encoding factors
};

frame_geometry geometry(const jpeg_spec& spec) {
  frame_geometry g;
  g.width = spec.width, g.height = spec.height;
  // Each missing dimension is filled in separately, from the source image, else the first plane,
  // else 64x48. A spec may therefore fix the width and take the height from its picture.
  if (g.width == 0 || g.height == 0) {
    if (!spec.source.empty()) {
      if (g.width == 0) g.width = spec.source.width;
      if (g.height == 0) g.height = spec.source.height;
    } else if (!spec.planes.empty() && !spec.planes[0].empty()) {
      if (g.width == 0) g.width = spec.planes[0].width;
      if (g.height == 0) g.height = spec.planes[0].height;
    } else {
      if (g.width == 0) g.width = 64;
      if (g.height == 0) g.height = 48;
    }
  }
  for (const component_spec& c : spec.components) {
    g.h.push_back(std::clamp(c.h, 1, 4));
    g.v.push_back(std::clamp(c.v, 1, 4));
    g.hmax = std::max(g.hmax, g.h.back());
    g.vmax = std::max(g.vmax, g.v.back());
  }
  // Rounded up to whole MCUs: a width of 100 with a largest factor of 2 needs (100 + 15) / 16 = 7
  // MCUs of 16 samples.
  g.mcus_x = (g.width + 8 * g.hmax - 1) / (8 * g.hmax);
  g.mcus_y = (g.height + 8 * g.vmax - 1) / (8 * g.vmax);
  return g;
}

// Where each component's data comes from, ready for encoding.
struct component_data {
  // Counted in blocks and including the padding to whole MCUs, so it can be larger than the
  // component's own size.
  grid blocks;   // padded block grid
  image padded;  // samples, blocks.width*8 x blocks.height*8
  // Points into the spec or at dc_blocks in the same element, and stays null for components coded
  // from samples. The spec must outlive it, and the element must not move.
  const std::vector<quantized_block>* coefs = nullptr;
  std::vector<quantized_block> dc_blocks;  // from dc_values
  // Blocks quantized from the samples, with the table cache_q.
  std::vector<quantized_block> cache;
  // Remembered so that quantize_component can tell whether the cached blocks still match the table
  // in force.
  std::array<std::uint16_t, 64> cache_q{};
  bool quantized = false;
};

void prepare_components(const jpeg_spec& spec, const frame_geometry& g,
                        std::vector<component_data>& data) {
  const std::size_t n = spec.components.size();
  // Sized before the loop, because an element may point into itself and growing the vector later
  // would leave that pointer dangling.
  data.resize(n);
  // Either list switches off sample input for the whole file; a component covered by neither list
  // gets all-zero blocks.
  const bool explicit_coefs =
      !spec.coefficients.empty() || !spec.dc_values.empty();
  std::vector<image> converted;
  const std::vector<image>* source_planes = &converted;
  if (!explicit_coefs) {
    // Given planes come first, then the source image, and a generated test picture when there is
    // neither.
    if (!spec.planes.empty()) {
      source_planes = &spec.planes;
    } else if (spec.source.empty()) {
      converted = rgb_to_ycbcr(make_test_image(g.width, g.height, 3));
    } else if (spec.source.channels >= 3 || n >= 3) {
      // A grey source is converted too when there are three or more components, which gives it
      // flat 128 chroma planes to code.
      converted = rgb_to_ycbcr(spec.source);
    } else {
      converted.push_back(spec.source);
    }
    // Reduced to Y so that a single-component file made from a colour source is its grey version.
    if (n == 1 && converted.size() > 1) converted.resize(1);  // Y only
  }
  for (std::size_t c = 0; c < n; ++c) {
    component_data& d = data[c];
    // Whole MCUs times the sampling factor, so an interleaved scan finds a block at each position
    // it visits.
    d.blocks = {g.mcus_x * g.h[c], g.mcus_y * g.v[c]};
    const std::size_t count =
        static_cast<std::size_t>(d.blocks.width) * d.blocks.height;
    if (explicit_coefs) {
      if (c < spec.coefficients.size()) {
        d.coefs = &spec.coefficients[c];
      } else {
        // Blocks start at zero and only their DC is filled in. Surplus values are ignored and
        // missing ones leave a zero block.
        d.dc_blocks.assign(count, quantized_block{});
        if (c < spec.dc_values.size())
          for (std::size_t b = 0; b < count && b < spec.dc_values[c].size();
               ++b)
            d.dc_blocks[b][0] = spec.dc_values[c][b];
        d.coefs = &d.dc_blocks;
      }
      continue;
    }
    if (count == 0) continue;
    // Planes are reused in turn when there are fewer than components: with three planes, component
    // 3 takes plane 0 again.
    const image& full = (*source_planes)[c % source_planes->size()];
    // Full-size plane at the frame size (edge samples repeated if the
    // source is smaller), then box-averaged to the component size.
    image resized;
    const image* frame_plane = &full;
    if (full.width != g.width || full.height != g.height ||
        full.channels != 1) {
      resized = image(g.width, g.height, 1, 128);
      if (!full.empty())
        for (int y = 0; y < g.height; ++y)
          for (int x = 0; x < g.width; ++x)
            resized.at(x, y) = full.at(std::min(x, full.width - 1),
                                       std::min(y, full.height - 1), 0);
      frame_plane = &resized;
    }
    const grid size = component_size(spec, static_cast<int>(c));
    image reduced;
    const image* comp = frame_plane;
    // A component at full sampling skips the averaging and is coded from the frame plane itself.
    if (size.width != g.width || size.height != g.height) {
      reduced = downsample(*frame_plane, size.width, size.height);
      comp = &reduced;
    }
    // Pad to whole blocks by repeating the last column and row.
    d.padded = image(d.blocks.width * 8, d.blocks.height * 8, 1);
    const std::size_t pw = static_cast<std::size_t>(d.padded.width);
    const std::size_t cw = static_cast<std::size_t>(size.width);
    // With a frame 100 wide and a factor of 1 out of 2, the component has 50 columns and 7 blocks,
    // so columns 50 to 55 repeat column 49. Rows past the last are copies of the last one.
    for (int y = 0; y < d.padded.height; ++y) {
      const std::uint8_t* in =
          comp->pixels.data() + std::min(y, size.height - 1) * cw;
      std::uint8_t* out = d.padded.pixels.data() + y * pw;
      std::copy(in, in + cw, out);
      std::fill(out + cw, out + pw, in[cw - 1]);
    }
  }
}

// The tables in force at the current point of the file, keyed by table number. A table written
// again replaces the earlier one, as it does in a decoder, so lookups must follow the write of the
// tables they need.
struct table_state {
  std::map<int, std::array<std::uint16_t, 64>> quant;
  std::map<int, huffman_codes> dc, ac;
};

void write_dqt(bytes& out, const std::vector<const quant_table_spec*>& tables,
               bool one_segment, table_state& ts) {
  bytes payload;
  for (const quant_table_spec* t : tables) {
    // The high nibble tells the entry size, 0 for 8 bits and 1 for 16; the low nibble is the table
    // number.
    payload.push_back(
        static_cast<std::uint8_t>((t->precision << 4) | (t->number & 15)));
    for (int k = 0; k < 64; ++k) {
      // Tables are held in natural order but stored in the file in zigzag order.
      unsigned v = t->values[zigzag_order[k]];
      if (t->precision != 0)
        payload.push_back(static_cast<std::uint8_t>(v >> 8));
      payload.push_back(static_cast<std::uint8_t>(v));
    }
    // Recorded in natural order, the order forward_dct divides in.
    ts.quant[t->number & 15] = t->values;
    // With separate segments the payload is sent and emptied per table; otherwise it grows and
    // goes out once after the loop.
    if (!one_segment) put_segment(out, 0xDB, payload), payload.clear();
  }
  // Nothing is left here when tables had their own segments or the list was empty, and then no
  // empty segment is written.
  if (!payload.empty()) put_segment(out, 0xDB, payload);
}

void write_dht(bytes& out, const std::vector<const huffman_table_spec*>& tables,
               bool one_segment, table_state& ts) {
  bytes payload;
  for (const huffman_table_spec* t : tables) {
    // A given index byte replaces what the file says, while the table is still recorded under its
    // own class and number. The encoder thus keeps finding it even when the written byte is
    // deliberately odd.
    payload.push_back(static_cast<std::uint8_t>(
        t->index_byte >= 0 ? t->index_byte
                           : (t->table_class << 4) | (t->number & 15)));
    payload.insert(payload.end(), t->bits.begin(), t->bits.end());
    payload.insert(payload.end(), t->values.begin(), t->values.end());
    (t->table_class == 0 ? ts.dc : ts.ac)[t->number] = derive_codes(*t);
    if (!one_segment) put_segment(out, 0xC4, payload), payload.clear();
  }
  if (!payload.empty()) put_segment(out, 0xC4, payload);
}

// The scan number counts only for segments placed before a scan; at the other places it is ignored
// and callers pass 0.
void write_extras(bytes& out, const jpeg_spec& spec, place where, int scan) {
  for (const extra_segment& e : spec.extra_segments) {
    if (e.where != where || (where == place::before_scan && e.scan != scan))
      continue;
    // A raw extra gets no length field, so its payload follows the marker directly and may break
    // the segment format on purpose.
    if (e.raw) {
      out.push_back(0xFF);
      out.push_back(e.marker);
      out.insert(out.end(), e.payload.begin(), e.payload.end());
    } else {
      put_segment(out, e.marker, e.payload);
    }
  }
}

// Where the entropy coder's output goes: counted for per-scan tables, or
// written as codes.
class entropy_sink {
 public:
  virtual ~entropy_sink() = default;
  // The class is 0 for DC and 1 for AC, as in a DHT segment; the table is the number the component
  // refers to.
  virtual void symbol(int cls, int table, int sym) = 0;
  virtual void bits(std::uint32_t value, int count) = 0;
  virtual void restart(int number) = 0;  // pad, then RSTn
  virtual void finish() = 0;             // pad
};

using symbol_counts = std::map<std::pair<int, int>, std::array<long, 256>>;

// Receives the same calls as the emitting sink but keeps only how often each symbol occurs. Plain
// bits, padding and restart markers do not use a Huffman code and are dropped.
class counting_sink : public entropy_sink {
 public:
  void symbol(int cls, int table, int sym) override {
    // Keyed by class and table number, so components that share a table in the scan add to the
    // same counts and get one table that covers them all.
    auto [it, fresh] = counts.try_emplace({cls, table});
    if (fresh) it->second.fill(0);
    ++it->second[static_cast<std::size_t>(sym)];
  }
  void bits(std::uint32_t, int) override {}
  void restart(int) override {}
  void finish() override {}
  symbol_counts counts;
};

// Writes codes with the tables recorded at the moment of the call, so the scan's tables must be
// written before encoding starts. Entropy bits go through the bit writer, while markers go
// straight to the output.
class emitting_sink : public entropy_sink {
 public:
  emitting_sink(bytes& out, const table_state& ts)
      : out_(out), ts_(ts), bits_(out) {}
  void symbol(int cls, int table, int sym) override {
    // A code length of 0 marks a symbol the table lacks. That throws, because no bits could stand
    // for it and the scan would be undecodable.
    const huffman_codes& t = codes(cls, table);
    if (t.size[static_cast<std::size_t>(sym)] == 0)
      throw std::invalid_argument("symbol " + std::to_string(sym) +
                                  " missing from a Huffman table");
    bits_.put(t.code[static_cast<std::size_t>(sym)],
              t.size[static_cast<std::size_t>(sym)]);
  }
  void bits(std::uint32_t value, int count) override {
    // A value of category 0 has no extra bits, so a count of 0 writes nothing.
    if (count > 0) bits_.put(value, count);
  }
  void restart(int number) override {
    // Markers start on a byte boundary, so the pending bits are padded first. The marker bypasses
    // the bit writer, which would put a stuffed zero after its 0xFF.
    bits_.flush();
    out_.push_back(0xFF);
    out_.push_back(static_cast<std::uint8_t>(0xD0 + number));
  }
  void finish() override { bits_.flush(); }

 private:
  // A table number with no table written: the typical table.
  const huffman_codes& codes(int cls, int number) {
    const std::map<int, huffman_codes>& tables = cls == 0 ? ts_.dc : ts_.ac;
    auto it = tables.find(number);
    if (it != tables.end()) return it->second;
    const int which = number == 0 ? 0 : 1;
    // Filled on first use and kept for the sink's lifetime. Numbers other than 0 share the
    // chrominance slot.
    std::optional<huffman_codes>& slot = fallback_[cls][which];
    if (!slot) slot = derive_codes(standard_huffman_table(cls, which, number));
    return *slot;
  }

  // Declared before bits_, which is constructed from it.
  bytes& out_;
  const table_state& ts_;
  bit_writer bits_;
  std::optional<huffman_codes> fallback_[2][2];
};

const quantized_block zero_block{};

const quantized_block& block_at(const component_data& d, int col, int row) {
  const std::size_t index =
      static_cast<std::size_t>(row) * static_cast<std::size_t>(d.blocks.width) +
      static_cast<std::size_t>(col);
  const std::vector<quantized_block>& v = d.coefs ? *d.coefs : d.cache;
  // Indexes past the end read as a zero block, so short coefficient lists and components without
  // cached blocks need no special handling in the encoder.
  return index < v.size() ? v[index] : zero_block;
}

// Quantizes a sample-sourced component with q, once for a progressive file
// (its first scan's table), again whenever the table changes otherwise.
void quantize_component(component_data& d,
                        const std::array<std::uint16_t, 64>& q,
                        bool progressive) {
  // Explicit coefficients are coded as given and are never quantized.
  if (d.coefs) return;
  // All scans of a progressive file send parts of the same coefficients, so a later change of
  // table must not alter the blocks halfway through.
  if (d.quantized && (progressive || d.cache_q == q)) return;
  d.quantized = true;
  d.cache_q = q;
  const std::size_t count =
      static_cast<std::size_t>(d.blocks.width) * d.blocks.height;
  d.cache.assign(count, quantized_block{});
  // Without samples the zero blocks assigned above stand.
  if (d.padded.empty()) return;
  const std::size_t stride = static_cast<std::size_t>(d.padded.width);
  for (int row = 0; row < d.blocks.height; ++row)
    for (int col = 0; col < d.blocks.width; ++col)
      forward_dct(d.padded.pixels.data() +
                      static_cast<std::size_t>(row) * 8 * stride +
                      static_cast<std::size_t>(col) * 8,
                  stride, q.data(),
                  d.cache[static_cast<std::size_t>(row) * d.blocks.width +
                          static_cast<std::size_t>(col)]
                      .data());
}

// JPEG's form for signed values, where a leading 0 bit means negative: with s = 3, the value 5
// gives 101, and -5 gives the low bits of -6, 010. The s >= 32 case avoids an undefined shift.
std::uint32_t value_bits(int v, int s) {  // the low s bits of v (v - 1 if < 0)
  const unsigned b = static_cast<unsigned>(v < 0 ? v - 1 : v);
  return s >= 32 ? b : b & ((1u << s) - 1);
}

enum class scan_kind { sequential, dc_first, dc_refine, ac_first, ac_refine };

// The high nibble of ah_al is the bit position sent before, so nonzero means refinement. With ss =
// 1, 0x02 is a first AC scan and 0x21 refines it by one bit. A progressive scan starting at 0
// counts as DC whatever its end.
scan_kind kind_of(const scan_spec& s, bool progressive) {
  if (!progressive) return scan_kind::sequential;
  const bool refine = (s.ah_al >> 4) != 0;
  if (s.ss == 0) return refine ? scan_kind::dc_refine : scan_kind::dc_first;
  return refine ? scan_kind::ac_refine : scan_kind::ac_first;
}

// Encodes the blocks of one scan, in MCU order, into a sink.
class scan_encoder {
 public:
  // Holds references only, so the spec, the geometry and the component data must outlive the
  // encoder.
  scan_encoder(const jpeg_spec& spec, const frame_geometry& g,
               const std::vector<component_data>& data)
      : spec_(spec), g_(g), data_(data) {}

  // Starts from fresh state on each call, so one encoder serves all scans and both the counting
  // and the emitting run. The two runs of a scan must get the same kind and restart interval, or
  // the emitting run could need a symbol that was not counted.
  void encode(const scan_spec& s, scan_kind kind, int restart_interval,
              entropy_sink& out) {
    struct member {
      const component_data* d;
      int dc, ac, h, v;
      // The DC prediction belongs to the component, not to the scan, since interleaved components
      // are predicted separately.
      int pred = 0;
    };
    std::vector<member> m;
    for (int ci : s.components) {
      const std::size_t c = static_cast<std::size_t>(ci);
      // An index outside the spec's components throws here, before it is used on the unchecked
      // arrays.
      const component_spec& cs = spec_.components.at(c);
      m.push_back({&data_[c], cs.dc_table, cs.ac_table, g_.h[c], g_.v[c]});
    }
    int mx_count, my_count;
    // A scan of one component is not interleaved: its MCU is a single block and it covers just the
    // blocks that hold real samples. At 100 samples wide with a factor of 2 that is 13 blocks a
    // row, where the padded grid has 14.
    if (m.size() == 1) {
      grid size = component_size(spec_, s.components[0]);
      mx_count = (size.width + 7) / 8;
      my_count = (size.height + 7) / 8;
      m[0].h = m[0].v = 1;
    } else {
      mx_count = g_.mcus_x;
      my_count = g_.mcus_y;
    }
    // The header carries the raw values; the clamped ones keep the zigzag lookups inside the
    // table.
    ss_ = std::clamp(s.ss, 0, 63);
    se_ = std::clamp(s.se, 0, 63);
    al_ = std::min(s.ah_al & 15, 15);
    eobrun_ = 0;
    correction_.clear();
    const long total = static_cast<long>(mx_count) * my_count;
    long done = 0;
    int next_rst = 0;
    for (int my = 0; my < my_count; ++my) {
      for (int mx = 0; mx < mx_count; ++mx) {
        for (member& x : m)
          for (int by = 0; by < x.v; ++by)
            for (int bx = 0; bx < x.h; ++bx) {
              // In a single-component scan the factors were set to 1, so this reduces to block
              // (mx, my) of the same grid.
              const quantized_block& blk =
                  block_at(*x.d, mx * x.h + bx, my * x.v + by);
              switch (kind) {
                case scan_kind::sequential:
                  sequential_block(blk, x.pred, x.dc, x.ac, out);
                  break;
                case scan_kind::dc_first:
                  dc_first_block(blk, x.pred, x.dc, out);
                  break;
                case scan_kind::dc_refine:
                  // DC refinement is one plain bit per block without a Huffman symbol. The shift
                  // matches the one in dc_first_block: -3 was sent as -2 at al = 1, and the bit 1
                  // makes it -2 * 2 + 1 = -3.
                  out.bits(static_cast<std::uint32_t>(blk[0] >> al_) & 1, 1);
                  break;
                case scan_kind::ac_first:
                  ac_first_block(blk, x.ac, out);
                  break;
                case scan_kind::ac_refine:
                  ac_refine_block(blk, x.ac, out);
                  break;
              }
            }
        ++done;
        // No marker follows the last MCU: 10 MCUs at interval 5 get a single restart, after the
        // fifth.
        if (restart_interval > 0 && done % restart_interval == 0 &&
            done < total) {
          // A decoder forgets its end-of-band run and DC predictions at a restart, so the run is
          // sent before the marker and the predictions return to zero after it.
          flush_eob_run(out);
          out.restart(next_rst);
          // Restart numbers cycle through 0 to 7.
          next_rst = (next_rst + 1) & 7;
          for (member& x : m) x.pred = 0;
        }
      }
    }
    // The last run has no later symbol to push it out, and it must be written before the final
    // padding.
    flush_eob_run(out);
    out.finish();
  }

 private:
  void sequential_block(const quantized_block& blk, int& pred, int dc, int ac,
                        entropy_sink& out) {
    // Only the difference from the component's previous block is coded; pred is a reference, so
    // the next block sees the update.
    const int diff = blk[0] - pred;
    pred = blk[0];
    int s = category(diff);
    out.symbol(0, dc, s);
    out.bits(value_bits(diff, s), s);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
      const int v = blk[static_cast<std::size_t>(zigzag_order[k])];
      if (v == 0) {
        ++run;
        continue;
      }
      // A symbol has four bits for the run, so each 16 zeros go out as 0xF0. After 20 zeros, a
      // value of category 3 is sent as 0xF0 and then 0x43.
      for (; run > 15; run -= 16) out.symbol(1, ac, 0xF0);
      s = category(v);
      out.symbol(1, ac, (run << 4) | s);
      out.bits(value_bits(v, s), s);
      run = 0;
    }
    // The end-of-block symbol stands for trailing zeros, so a block whose last coefficient is
    // nonzero has none.
    if (run > 0) out.symbol(1, ac, 0x00);
  }

  void dc_first_block(const quantized_block& blk, int& pred, int dc,
                      entropy_sink& out) {
    // Shifted before the difference is taken, so predictions are in shifted units too. Rounding
    // down, rather than towards zero, lets the refinement scans append the missing low bits.
    const int v = blk[0] >> al_;  // arithmetic shift
    const int diff = v - pred;
    pred = v;
    const int s = category(diff);
    out.symbol(0, dc, s);
    out.bits(value_bits(diff, s), s);
  }

  void ac_first_block(const quantized_block& blk, int ac, entropy_sink& out) {
    int run = 0;
    for (int k = ss_; k <= se_; ++k) {
      const int v = blk[static_cast<std::size_t>(zigzag_order[k])];
      // The magnitude is shifted, not the signed value, so AC rounds towards zero: -3 at al = 1 is
      // sent as -1, where the DC shift gives -2.
      const int a = (v < 0 ? -v : v) >> al_;
      if (a == 0) {
        ++run;
        continue;
      }
      // Earlier blocks still waiting in the end-of-band run come first in the stream, so they are
      // written before this block's first symbol.
      flush_eob_run(out);
      for (; run > 15; run -= 16) out.symbol(1, ac, 0xF0);
      const int s = category(a);
      out.symbol(1, ac, (run << 4) | s);
      out.bits(value_bits(v < 0 ? -a : a, s), s);
      run = 0;
    }
    // Trailing zeros are not coded at once; the block joins a run that may span many blocks.
    if (run > 0) extend_eob_run(ac, out);
  }

  // Coefficients already nonzero (history) get their next bit as a
  // correction bit, sent after the next symbol that passes them; newly
  // nonzero ones (magnitude 1 at this bit) are coded as run/1 and a sign
  // bit; a block ending in zeros or history coefficients joins the EOB run,
  // whose correction bits follow the run's symbol.
  void ac_refine_block(const quantized_block& blk, int ac, entropy_sink& out) {
    int magnitude[64];
    // Position of the last coefficient that becomes nonzero in this scan. Beyond it the block can
    // end with an end-of-band run, so no further 0xF0 symbols are needed.
    int last_new = -1;
    for (int k = ss_; k <= se_; ++k) {
      const int v = blk[static_cast<std::size_t>(zigzag_order[k])];
      magnitude[k] = (v < 0 ? -v : v) >> al_;
      if (magnitude[k] == 1) last_new = k;
    }
    pending_.clear();
    int run = 0;
    for (int k = ss_; k <= se_; ++k) {
      const int a = magnitude[k];
      if (a == 0) {
        ++run;
        continue;
      }
      // The run counts zeros only, skipping history coefficients. The long runs must be split
      // here, before the current coefficient's correction bit is queued, because a decoder reads
      // the bits of just those history coefficients it passed.
      while (run > 15 && k <= last_new) {
        flush_eob_run(out);
        out.symbol(1, ac, 0xF0);
        run -= 16;
        for (std::uint8_t b : pending_) out.bits(b, 1);
        pending_.clear();
      }
      if (a > 1) {
        // The low bit of the shifted magnitude is the one this scan adds; 5 at al = 0 was known as
        // 2 and gets a 1.
        pending_.push_back(static_cast<std::uint8_t>(a & 1));
        continue;
      }
      flush_eob_run(out);
      out.symbol(1, ac, (run << 4) | 1);
      // The magnitude is known to be 1, so the sign is the one bit sent: 1 for positive, 0 for
      // negative.
      out.bits(blk[static_cast<std::size_t>(zigzag_order[k])] < 0 ? 0 : 1, 1);
      for (std::uint8_t b : pending_) out.bits(b, 1);
      pending_.clear();
      run = 0;
    }
    if (run > 0 || !pending_.empty()) {
      // Moved before the run is extended, because reaching the maximum flushes at once and must
      // include this block's bits.
      correction_.insert(correction_.end(), pending_.begin(), pending_.end());
      extend_eob_run(ac, out);
    }
  }

  void extend_eob_run(int ac, entropy_sink& out) {
    // The run may be flushed after later blocks or at the end of the scan, so the table it belongs
    // to is noted when it starts.
    if (eobrun_ == 0) eob_table_ = ac;
    // 32767 is the longest run the symbols can express: 14 extra bits below an implied leading 1.
    if (++eobrun_ == 0x7FFF) flush_eob_run(out);
  }

  // EOBn: n = the run's bit length - 1, then its low n bits.
  void flush_eob_run(entropy_sink& out) {
    if (eobrun_ == 0) return;
    // A run of 5 has three bits, so n = 2: symbol 0x20, then the bits 01. A run of 1 is the symbol
    // 0x00 with no extra bits.
    const int n = category(eobrun_) - 1;
    out.symbol(1, eob_table_, n << 4);
    out.bits(static_cast<std::uint32_t>(eobrun_) & ((1u << n) - 1), n);
    eobrun_ = 0;
    // The bits follow the symbol in block order, which is the order a decoder meets the history
    // coefficients.
    for (std::uint8_t b : correction_) out.bits(b, 1);
    correction_.clear();
  }

  const jpeg_spec& spec_;
  const frame_geometry& g_;
  const std::vector<component_data>& data_;
  // Set by encode for the current scan and read by the block methods.
  int ss_ = 0, se_ = 63, al_ = 0;
  int eobrun_ = 0, eob_table_ = 0;
  std::vector<std::uint8_t> correction_;  // of the blocks in the EOB run
  std::vector<std::uint8_t> pending_;     // of the current block
};
}  // namespace

quant_table_spec standard_quant_table(int which, int quality, int number,
                                      bool sixteen_bit) {
  quality = std::clamp(quality, 1, 100);
  // Quality 50 leaves the base table as it is. Quality 75 gives scale 50, so 16 becomes (800 + 50)
  // / 100 = 8. Quality 100 gives scale 0, and the lower bound below turns all entries into 1.
  const long scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  const auto& base = which == 0 ? luminance_quant : chrominance_quant;
  quant_table_spec t;
  t.number = number;
  t.precision = sixteen_bit ? 1 : 0;
  const long top = sixteen_bit ? 32767 : 255;
  for (int i = 0; i < 64; ++i)
    t.values[i] = static_cast<std::uint16_t>(
        std::clamp((base[i] * scale + 50) / 100, 1L, top));
  return t;
}

// An APP14 payload: the name, version 100, two zero 16-bit flag fields and last the colour
// transform code, which decoders use to tell RGB or CMYK from YCbCr or YCCK.
extra_segment adobe_segment(int transform) {
  return {0xEE,
          {'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0,
           static_cast<std::uint8_t>(transform)}};
}

huffman_table_spec standard_huffman_table(int table_class, int which,
                                          int number) {
  huffman_table_spec t;
  t.table_class = table_class;
  t.number = number;
  if (table_class == 0) {
    // Both DC tables list the categories 0 to 11 in order, so they differ in code lengths alone.
    t.bits = which == 0 ? dc_luminance_bits : dc_chrominance_bits;
    for (int i = 0; i < 12; ++i)
      t.values.push_back(static_cast<std::uint8_t>(i));
  } else if (which == 0) {
    t.bits = ac_luminance_bits;
    t.values.assign(ac_luminance_values.begin(), ac_luminance_values.end());
  } else {
    t.bits = ac_chrominance_bits;
    t.values.assign(ac_chrominance_values.begin(), ac_chrominance_values.end());
  }
  return t;
}

// Includes the padding to whole MCUs. The index must name an existing component; it is not
// checked.
grid block_grid(const jpeg_spec& spec, int c) {
  frame_geometry g = geometry(spec);
  return {g.mcus_x * g.h[static_cast<std::size_t>(c)],
          g.mcus_y * g.v[static_cast<std::size_t>(c)]};
}

// The size without block padding, rounded up: a frame 101 wide with a factor of 1 out of 2 gives
// 51 columns. It uses the clamped factors, so it agrees with block_grid.
grid component_size(const jpeg_spec& spec, int c) {
  frame_geometry g = geometry(spec);
  const long h = g.h[static_cast<std::size_t>(c)];
  const long v = g.v[static_cast<std::size_t>(c)];
  return {static_cast<int>((g.width * h + g.hmax - 1) / g.hmax),
          static_cast<int>((g.height * v + g.vmax - 1) / g.vmax)};
}

// New bits enter at the bottom of the accumulator and whole bytes leave from the top, so the first
// bit written is the highest in its byte. Fewer than 8 bits stay held between calls, and count
// must be below 32 for the mask shift.
void bit_writer::put(std::uint32_t value, int count) {
  acc_ = (acc_ << count) | (value & ((1u << count) - 1));
  held_ += count;
  while (held_ >= 8) {
    std::uint8_t b = static_cast<std::uint8_t>(acc_ >> (held_ - 8));
    out_.push_back(b);
    // A 0xFF inside entropy data is followed by a zero byte, so that a decoder does not take it
    // for a marker.
    if (b == 0xFF) out_.push_back(0x00);
    held_ -= 8;
  }
  // Clears the bits already written, leaving just the held ones.
  acc_ &= (1u << held_) - 1;
}

void bit_writer::flush() {
  // Fills the last byte with 1 bits: with 3 held it puts five ones. Going through put means a
  // resulting 0xFF is stuffed as well.
  if (held_ > 0) put((1u << (8 - held_)) - 1, 8 - held_);
}

namespace {

// The spec can force either coding, so the scan data can be made to disagree with the frame
// marker; by default marker 0xC2 means progressive.
bool progressive_coding(const jpeg_spec& spec) {
  switch (spec.scan_coding) {
    case jpeg_spec::coding::sequential:
      return false;
    case jpeg_spec::coding::progressive:
      return true;
    case jpeg_spec::coding::by_marker:
      break;
  }
  return spec.sof_marker == 0xC2;
}

// Without a script, a single scan carries all components.
std::vector<scan_spec> scans_of(const jpeg_spec& spec) {
  if (!spec.scans.empty()) return spec.scans;
  scan_spec all;
  for (std::size_t c = 0; c < spec.components.size(); ++c)
    all.components.push_back(static_cast<int>(c));
  return {all};
}

// Writes the file; the component data (with the blocks it quantized) is
// left in data.
bytes encode_file(const jpeg_spec& spec, std::vector<component_data>& data) {
  const frame_geometry g = geometry(spec);
  prepare_components(spec, g, data);
  const bool progressive = progressive_coding(spec);
  // Tables given in the spec rule this out. Progressive files need their own because the typical
  // AC tables have no symbols for end-of-band runs longer than one block.
  const bool per_scan_tables =
      spec.huffman_tables.empty() && (progressive || spec.optimal_huffman);
  const std::vector<scan_spec> scans = scans_of(spec);

  // Default tables: whatever the frame and the scans refer to.
  std::vector<quant_table_spec> quant = spec.quant_tables;
  if (quant.empty()) {
    std::set<int> used;
    for (const component_spec& c : spec.components)
      if (c.quant_table >= 0 && c.quant_table <= 3) used.insert(c.quant_table);
    // Table 0 gets the luminance values and the others the chrominance ones. A component naming a
    // table above 3 gets no default and uses the fallback in quant_of.
    for (int n : used)
      quant.push_back(standard_quant_table(n == 0 ? 0 : 1, spec.quality, n));
  }
  std::vector<huffman_table_spec> huff = spec.huffman_tables;
  if (huff.empty() && !per_scan_tables) {
    std::set<int> dc_used, ac_used;
    for (const scan_spec& s : scans)
      for (int ci : s.components) {
        // Indexes outside the component list are passed over while the defaults are collected.
        if (ci < 0 || static_cast<std::size_t>(ci) >= spec.components.size())
          continue;
        const component_spec& c = spec.components[static_cast<std::size_t>(ci)];
        if (c.dc_table >= 0 && c.dc_table <= 3) dc_used.insert(c.dc_table);
        if (c.ac_table >= 0 && c.ac_table <= 3) ac_used.insert(c.ac_table);
      }
    for (int n : dc_used)
      huff.push_back(standard_huffman_table(0, n == 0 ? 0 : 1, n));
    for (int n : ac_used)
      huff.push_back(standard_huffman_table(1, n == 0 ? 0 : 1, n));
  }
  // The pointers refer into quant, so that list must stay unchanged while the result is in use;
  // huff_at depends on huff in the same way.
  auto quant_at = [&](int scan) {
    std::vector<const quant_table_spec*> r;
    for (const quant_table_spec& t : quant)
      if (t.scan == scan) r.push_back(&t);
    return r;
  };
  auto huff_at = [&](int scan) {
    std::vector<const huffman_table_spec*> r;
    for (const huffman_table_spec& t : huff)
      if (t.scan == scan) r.push_back(&t);
    return r;
  };

  bytes out;
  out.reserve(1024 + static_cast<std::size_t>(g.width) * g.height / 2);
  out.push_back(0xFF);
  out.push_back(0xD8);
  if (spec.jfif) {
    const jfif_spec& j = spec.jfif_fields;
    bytes p = {'J', 'F', 'I', 'F', 0, j.major, j.minor, j.density_unit};
    put16(p, j.x_density);
    put16(p, j.y_density);
    p.push_back(j.thumb_width);
    p.push_back(j.thumb_height);
    // A given thumbnail is written as it is, even if its size disagrees with the two size bytes;
    // otherwise three bytes per pixel of 0x80 match them.
    if (j.thumbnail)
      p.insert(p.end(), j.thumbnail->begin(), j.thumbnail->end());
    else
      p.resize(p.size() + 3u * j.thumb_width * j.thumb_height, 0x80);
    put_segment(out, 0xE0, p);
  }
  write_extras(out, spec, place::after_app0, 0);

  table_state ts;
  write_dqt(out, quant_at(0), spec.one_dqt_segment, ts);
  write_extras(out, spec, place::before_frame, 0);

  {
    bytes p;
    p.push_back(static_cast<std::uint8_t>(spec.precision));
    // The frame header has the height before the width.
    put16(p, static_cast<unsigned>(g.height));
    put16(p, static_cast<unsigned>(g.width));
    // An override changes only the count byte; all components are still listed after it, so the
    // two can disagree.
    p.push_back(static_cast<std::uint8_t>(spec.sof_component_count >= 0
                                              ? spec.sof_component_count
                                              : spec.components.size()));
    for (const component_spec& c : spec.components) {
      p.push_back(static_cast<std::uint8_t>(c.id));
      p.push_back(static_cast<std::uint8_t>(
          c.sampling_byte >= 0 ? c.sampling_byte : (c.h << 4) | (c.v & 15)));
      p.push_back(static_cast<std::uint8_t>(c.quant_table));
    }
    put_segment(out, spec.sof_marker, p);
  }
  write_dht(out, huff_at(0), spec.one_dht_segment, ts);
  // Follows the interval in force through the file: a scan that sets its own changes it for the
  // scans after it.
  int restart_interval = spec.restart_interval;
  if (restart_interval > 0) {
    bytes p;
    put16(p, static_cast<unsigned>(restart_interval));
    put_segment(out, 0xDD, p);
  }

  // Serves components whose table number was never written. It is built once and kept, since
  // quant_of returns a reference to it.
  std::optional<std::array<std::uint16_t, 64>> fallback_quant;
  auto quant_of = [&](int number) -> const std::array<std::uint16_t, 64>& {
    auto it = ts.quant.find(number & 15);
    if (it != ts.quant.end()) return it->second;
    if (!fallback_quant)
      fallback_quant = standard_quant_table(0, spec.quality, 0).values;
    return *fallback_quant;
  };

  scan_encoder enc(spec, g, data);
  for (std::size_t k = 0; k < scans.size(); ++k) {
    const scan_spec& s = scans[k];
    const int scan_no = static_cast<int>(k);
    // Scan 0's tables are already out, ahead of the frame header and right after it.
    if (k > 0) {
      write_dqt(out, quant_at(scan_no), spec.one_dqt_segment, ts);
      write_dht(out, huff_at(scan_no), spec.one_dht_segment, ts);
    }
    const scan_kind kind = kind_of(s, progressive);
    // The interval the scan will have once its DRI segment is written below. The counting run
    // needs it now, because restarts reset predictions and runs and so change the symbols.
    const int interval =
        s.restart_interval >= 0 ? s.restart_interval : restart_interval;
    // A scan with ready-made data needs neither quantized blocks nor tables counted from them.
    if (!s.data) {
      for (int ci : s.components) {
        const std::size_t c = static_cast<std::size_t>(ci);
        // Comes after this scan's DQT, so the blocks are divided by the table a decoder would have
        // at this point.
        quantize_component(data.at(c), quant_of(spec.components[c].quant_table),
                           progressive);
      }
      if (per_scan_tables) {
        // First run: the counts yield tables that hold a code for each symbol the emitting run
        // will ask for.
        counting_sink counter;
        enc.encode(s, kind, interval, counter);
        std::vector<huffman_table_spec> tables;
        for (const auto& [slot, counts] : counter.counts)
          tables.push_back(
              optimal_huffman_table(counts, slot.first, slot.second));
        std::vector<const huffman_table_spec*> list;
        // Pointers are taken once the list is complete, since adding a table could move the
        // earlier ones.
        for (const huffman_table_spec& t : tables) list.push_back(&t);
        write_dht(out, list, spec.one_dht_segment, ts);
      }
    }
    // An interval of 0 is written too, because that is how a file switches restarts off again.
    if (s.restart_interval >= 0) {
      restart_interval = s.restart_interval;
      bytes p;
      put16(p, static_cast<unsigned>(restart_interval));
      put_segment(out, 0xDD, p);
    }
    write_extras(out, spec, place::before_scan, scan_no);
    bytes p;
    p.push_back(static_cast<std::uint8_t>(s.components.size()));
    for (int ci : s.components) {
      const component_spec& c =
          spec.components.at(static_cast<std::size_t>(ci));
      p.push_back(static_cast<std::uint8_t>(c.id));
      p.push_back(
          static_cast<std::uint8_t>((c.dc_table << 4) | (c.ac_table & 15)));
    }
    // Raw values from the spec, so a header can hold limits the encoder had to clamp.
    p.push_back(static_cast<std::uint8_t>(s.ss));
    p.push_back(static_cast<std::uint8_t>(s.se));
    p.push_back(static_cast<std::uint8_t>(s.ah_al));
    put_segment(out, 0xDA, p);
    if (s.data) {
      // Copied unchanged, so any byte stuffing or restart markers must already be in the data.
      out.insert(out.end(), s.data->begin(), s.data->end());
    } else {
      // Created after the tables were recorded in ts, where it looks up its codes.
      emitting_sink sink(out, ts);
      enc.encode(s, kind, restart_interval, sink);
    }
  }
  write_extras(out, spec, place::before_eoi, 0);
  if (spec.write_eoi) {
    out.push_back(0xFF);
    out.push_back(0xD9);
  }
  return out;
}

}  // namespace

bytes write_jpeg(const jpeg_spec& spec) {
  std::vector<component_data> data;
  return encode_file(spec, data);
}

std::vector<std::vector<quantized_block>> quantized_coefficients(
    const jpeg_spec& spec) {
  // The whole file is encoded to get the blocks, because the divisors depend on which tables are
  // in force at each scan. If a sequential file codes a component twice with different tables, the
  // later blocks are the ones returned.
  std::vector<component_data> data;
  encode_file(spec, data);
  std::vector<std::vector<quantized_block>> r;
  for (const component_data& d : data) {
    const std::size_t count =
        static_cast<std::size_t>(d.blocks.width) * d.blocks.height;
    std::vector<quantized_block> blocks =
        d.coefs ? *d.coefs : d.cache;
    // Short lists and components that no scan quantized are filled up with zero blocks, so each
    // result covers the component's full grid.
    blocks.resize(count, quantized_block{});
    r.push_back(std::move(blocks));
  }
  return r;
}

std::vector<std::vector<quantized_block>> carried_coefficients(
    const jpeg_spec& spec, int scans) {
  // Starts from the full coefficients, notes the lowest bit the chosen scans deliver for each, and
  // then clears what was not delivered. This is what a decoder should hold after those scans.
  std::vector<std::vector<quantized_block>> coefs =
      quantized_coefficients(spec);
  const std::vector<scan_spec> list = scans_of(spec);
  // A negative number means all scans, and a number beyond the script is cut to its length.
  const std::size_t used =
      scans < 0 ? list.size()
                : std::min(list.size(), static_cast<std::size_t>(scans));
  // Lowest bit received per coefficient; 64: none.
  std::vector<std::vector<std::array<std::uint8_t, 64>>> low(coefs.size());
  for (std::size_t c = 0; c < coefs.size(); ++c) {
    std::array<std::uint8_t, 64> none;
    none.fill(64);
    low[c].assign(coefs[c].size(), none);
  }
  const bool progressive = progressive_coding(spec);
  for (std::size_t k = 0; k < used; ++k) {
    const scan_spec& s = list[k];
    const int ss = progressive ? std::clamp(s.ss, 0, 63) : 0;
    // Mirrors the encoder: a progressive scan starting at 0 carries DC alone, whatever its end,
    // and a sequential scan carries all 64 at full precision.
    const int se = progressive ? (ss == 0 ? 0 : std::clamp(s.se, 0, 63)) : 63;
    const int al = progressive ? s.ah_al & 15 : 0;
    for (int ci : s.components) {
      const std::size_t c = static_cast<std::size_t>(ci);
      const grid g = block_grid(spec, ci);
      // A single-component scan stops at the blocks with real samples, so padding blocks outside
      // that reach stay undelivered and end up zero.
      grid reach = g;
      if (s.components.size() == 1) {
        const grid size = component_size(spec, ci);
        reach = {(size.width + 7) / 8, (size.height + 7) / 8};
      }
      for (int y = 0; y < reach.height; ++y)
        for (int x = 0; x < reach.width; ++x) {
          // Rows are stepped by the full grid width even when the reach is narrower, since that is
          // how the blocks are stored.
          auto& l = low[c][static_cast<std::size_t>(y) * g.width + x];
          for (int z = ss; z <= se; ++z) {
            auto& bit = l[static_cast<std::size_t>(zigzag_order[z])];
            bit = static_cast<std::uint8_t>(std::min<int>(bit, al));
          }
        }
    }
  }
  for (std::size_t c = 0; c < coefs.size(); ++c)
    for (std::size_t b = 0; b < coefs[c].size(); ++b)
      for (int i = 0; i < 64; ++i) {
        // The missing bits are cleared the way the encoder shifted them out. With l = 1, a DC of
        // -5 becomes -6 by rounding down, while an AC of -5 becomes -4 because its magnitude is
        // shifted.
        int& v = coefs[c][b][static_cast<std::size_t>(i)];
        const int l = low[c][b][static_cast<std::size_t>(i)];
        if (l >= 64)
          v = 0;
        else if (i == 0)
          v = (v >> l) * (1 << l);
        else
          v = v < 0 ? -((-v >> l) << l) : (v >> l) << l;
      }
  return coefs;
}

huffman_table_spec optimal_huffman_table(const std::array<long, 256>& counts,
                                         int table_class, int number) {
  // Code sizes by repeatedly joining the two least frequent entries, with a
  // reserved symbol 256 of count 1 that takes the all-ones code; then
  // lengths past 16 folded into shorter ones (ITU-T T.81 K.2).
  constexpr int n = 257;
  std::array<long, n> freq{};
  std::copy(counts.begin(), counts.end(), freq.begin());
  // Reserves one code that is removed at the end, because JPEG does not allow a code made of ones
  // only.
  freq[256] = 1;
  std::array<int, n> size{}, others;
  others.fill(-1);
  for (;;) {
    int c1 = -1, c2 = -1;
    // The <= takes the highest index among equal counts, so the reserved symbol is picked first
    // among the rarest and ends up with a longest code.
    for (int i = 0; i < n; ++i)
      if (freq[i] > 0 && (c1 < 0 || freq[i] <= freq[c1])) c1 = i;
    for (int i = 0; i < n; ++i)
      if (freq[i] > 0 && i != c1 && (c2 < 0 || freq[i] <= freq[c2])) c2 = i;
    // One entry left means the tree is complete.
    if (c2 < 0) break;
    freq[c1] += freq[c2];
    freq[c2] = 0;
    // Entries of a joined group are chained through others. Joining adds one bit to all members of
    // both chains, and the second is hung on the end of the first. Counts of 5 for symbol 0 and 1
    // for symbol 1 give the sizes 1 and 2, and the reserved symbol also gets 2.
    for (++size[c1]; others[c1] >= 0; ++size[c1]) c1 = others[c1];
    others[c1] = c2;
    for (++size[c2]; others[c2] >= 0; ++size[c2]) c2 = others[c2];
  }
  std::vector<int> bits(n + 1, 0);
  int longest = 0;
  for (int i = 0; i < n; ++i)
    if (size[i] > 0) ++bits[size[i]], longest = std::max(longest, size[i]);
  huffman_table_spec t;
  t.table_class = table_class;
  t.number = number;
  // Without any counted symbol nothing was joined, so the table stays empty.
  if (longest == 0) return t;
  for (int i = longest; i > 16; --i)
    while (bits[i] > 0) {
      // Longest codes come in pairs. One of the pair takes their common prefix, a bit shorter; the
      // other shares a split code of length j, which becomes two codes of j + 1 bits. The number
      // of codes stays the same: -2 + 1 + 2 - 1 = 0.
      int j = i - 2;
      while (bits[j] == 0) --j;
      bits[i] -= 2;
      bits[i - 1] += 1;
      bits[j + 1] += 2;
      bits[j] -= 1;
    }
  // After folding, the reserved code is one of the longest left. For sizes 1, 2, 2 the counts
  // become one code of 1 bit and one of 2, so 11 stays unused.
  int i = 16;
  while (bits[i] == 0) --i;
  --bits[i];  // the reserved symbol's code
  for (int l = 1; l <= 16; ++l)
    t.bits[static_cast<std::size_t>(l - 1)] = static_cast<std::uint8_t>(bits[l]);
  // Symbols by code size, the more frequent first among equal sizes (the
  // folding may split a size between two lengths).
  std::vector<int> order;
  for (int s = 0; s < 256; ++s)
    if (size[s] > 0) order.push_back(s);
  // Only the order matters here, since derive_codes takes the lengths from the folded counts;
  // placing frequent symbols first gives them the shorter codes.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return size[a] != size[b] ? size[a] < size[b] : counts[a] > counts[b];
  });
  for (int s : order) t.values.push_back(static_cast<std::uint8_t>(s));
  return t;
}

scan_spec dc_first(std::vector<int> components, int al) {
  return {std::move(components), 0, 0, al};
}
// A refinement names the bit sent before and the bit sent now, one lower: al = 0 gives 0x10.
scan_spec dc_refine(std::vector<int> components, int al) {
  return {std::move(components), 0, 0, (al + 1) << 4 | al};
}
// Takes one component because AC scans of a progressive file may not be interleaved.
scan_spec ac_first(int component, int ss, int se, int al) {
  return {{component}, ss, se, al};
}
scan_spec ac_refine(int component, int ss, int se, int al) {
  return {{component}, ss, se, (al + 1) << 4 | al};
}

namespace {

std::vector<int> all_components(int n) {
  std::vector<int> r;
  for (int c = 0; c < n; ++c) r.push_back(c);
  return r;
}

// Cr before Cb, then any further component.
std::vector<int> chroma_order(int n) {
  std::vector<int> r;
  // Three components give 2, 1; four give 2, 1, 3; a single one gives an empty list, so the
  // scripts add no chroma scans.
  if (n >= 3) r = {2, 1};
  else if (n == 2) r = {1};
  for (int c = 3; c < n; ++c) r.push_back(c);
  return r;
}

}  // namespace

std::vector<scan_spec> successive_script(int components) {
  const std::vector<int> all = all_components(components);
  const std::vector<int> chroma = chroma_order(components);
  // DC starts one bit short and luma AC two bits short; the refinements below then deliver the
  // missing bits one at a time.
  std::vector<scan_spec> r = {dc_first(all, 1), ac_first(0, 1, 5, 2)};
  for (int c : chroma) r.push_back(ac_first(c, 1, 63, 1));
  r.push_back(ac_first(0, 6, 63, 2));
  // Covers 1 to 63, so both luma bands must have had their first scan by now, and it must come
  // before the refinement to bit 0.
  r.push_back(ac_refine(0, 1, 63, 1));
  r.push_back(dc_refine(all, 0));
  for (int c : chroma) r.push_back(ac_refine(c, 1, 63, 0));
  r.push_back(ac_refine(0, 1, 63, 0));
  return r;
}

std::vector<scan_spec> spectral_script(int components) {
  std::vector<scan_spec> r = {dc_first(all_components(components))};
  // The three bands cover 1 to 63 without gap or overlap, and no refinement scans follow.
  for (int c = 0; c < components; ++c) {
    r.push_back(ac_first(c, 1, 5));
    r.push_back(ac_first(c, 6, 20));
    r.push_back(ac_first(c, 21, 63));
  }
  return r;
}

std::vector<scan_spec> per_component_dc_script(int components) {
  std::vector<scan_spec> r;
  // Each DC scan holds one component, so it is not interleaved and leaves out the padding blocks.
  // DC scans come first, since a component's AC scans may not precede its DC.
  for (int c = 0; c < components; ++c) r.push_back(dc_first({c}));
  for (int c = 0; c < components; ++c) r.push_back(ac_first(c, 1, 63));
  return r;
}

// --- Byte-level edits -------------------------------------------------------

std::vector<marker_info> list_markers(const bytes& jpg) {
  std::vector<marker_info> r;
  const std::size_t n = jpg.size();
  std::size_t i = 0;
  while (i + 1 < n) {
    // Entropy-coded bytes between markers are stepped over one at a time.
    if (jpg[i] != 0xFF) {
      ++i;
      continue;
    }
    const std::uint8_t code = jpg[i + 1];
    if (code == 0xFF) {  // fill byte
      // Advancing by one makes the recorded offset that of the last 0xFF, the one directly before
      // the code.
      ++i;
      continue;
    }
    if (code == 0x00) {  // stuffed zero
      i += 2;
      continue;
    }
    // SOI, EOI, 0x01 and the restart markers have no length field, so they take just two bytes.
    if (code == 0xD8 || code == 0xD9 || code == 0x01 ||
        (code >= 0xD0 && code <= 0xD7)) {
      r.push_back({i, code, 2});
      i += 2;
      continue;
    }
    // Cut off inside the length field: the marker is listed with the bytes that remain, and the
    // walk ends.
    if (i + 3 >= n) {
      r.push_back({i, code, n - i});
      break;
    }
    const std::size_t len = (std::size_t(jpg[i + 2]) << 8) | jpg[i + 3];
    // A length below 2 or beyond the end cannot be followed, so the marker takes the rest of the
    // file and ends the list.
    if (len < 2 || i + 2 + len > n) {
      r.push_back({i, code, n - i});
      break;
    }
    r.push_back({i, code, 2 + len});
    // Jumping over the payload keeps 0xFF bytes inside a segment from being listed as markers.
    i += 2 + len;
  }
  return r;
}

namespace {

// Counts matches from zero; n is lowered on a match only. The result points into the list, so
// callers must keep the list alive while they use it.
const marker_info* nth_marker(const std::vector<marker_info>& list,
                              bool (*match)(std::uint8_t, std::uint8_t),
                              std::uint8_t code, int n) {
  for (const marker_info& m : list)
    if (match(m.code, code) && n-- == 0) return &m;
  return nullptr;
}
bool same_code(std::uint8_t a, std::uint8_t b) { return a == b; }
// The second argument is unused and there to fit the signature nth_marker expects.
bool any_restart(std::uint8_t a, std::uint8_t) {
  return a >= 0xD0 && a <= 0xD7;
}

void require(const marker_info* m) {
  if (!m) throw std::invalid_argument("marker not found");
}

}  // namespace

// Reports an absent marker as npos, where the editing functions below throw instead.
std::size_t find_marker(const bytes& jpg, std::uint8_t code, int n) {
  auto list = list_markers(jpg);
  const marker_info* m = nth_marker(list, same_code, code, n);
  return m ? m->offset : npos;
}

// Counts restarts by position in the file, not by their number, which repeats after eight.
std::size_t find_restart(const bytes& jpg, int n) {
  auto list = list_markers(jpg);
  const marker_info* m = nth_marker(list, any_restart, 0, n);
  return m ? m->offset : npos;
}

// A size at or beyond the end returns the file unchanged; it is never lengthened.
bytes truncated(bytes jpg, std::size_t size) {
  if (size < jpg.size()) jpg.resize(size);
  return jpg;
}

bytes inserted(bytes jpg, std::size_t offset, const bytes& what) {
  // An offset past the end appends, so npos is accepted and means the end.
  offset = std::min(offset, jpg.size());
  jpg.insert(jpg.begin() + static_cast<std::ptrdiff_t>(offset), what.begin(),
             what.end());
  return jpg;
}

bytes with_marker_code(bytes jpg, std::uint8_t code, int n,
                       std::uint8_t new_code) {
  auto list = list_markers(jpg);
  const marker_info* m = nth_marker(list, same_code, code, n);
  require(m);
  // Just the code byte changes; the length and payload stay, so the segment keeps its extent under
  // another name.
  jpg[m->offset + 1] = new_code;
  return jpg;
}

bytes without_marker(bytes jpg, std::uint8_t code, int n) {
  auto list = list_markers(jpg);
  const marker_info* m = nth_marker(list, same_code, code, n);
  require(m);
  auto at = jpg.begin() + static_cast<std::ptrdiff_t>(m->offset);
  // Removes the marker with its length and payload. For a start-of-scan marker that is the header
  // alone, and the entropy data after it stays.
  jpg.erase(at, at + static_cast<std::ptrdiff_t>(m->size));
  return jpg;
}

bytes with_garbage_before(bytes jpg, std::uint8_t code, int n,
                          const bytes& garbage) {
  // Found before jpg is moved from, and checked because inserted would otherwise append the
  // garbage at the end.
  std::size_t at = find_marker(jpg, code, n);
  if (at == npos) throw std::invalid_argument("marker not found");
  return inserted(std::move(jpg), at, garbage);
}

bytes with_restart_replaced(bytes jpg, int n, std::uint8_t new_code) {
  std::size_t at = find_restart(jpg, n);
  if (at == npos) throw std::invalid_argument("restart marker not found");
  // Any code is accepted, so a restart can be given a wrong number or turned into another marker.
  jpg[at + 1] = new_code;
  return jpg;
}

bytes without_restart(bytes jpg, int n) {
  std::size_t at = find_restart(jpg, n);
  if (at == npos) throw std::invalid_argument("restart marker not found");
  // Only the two marker bytes go, which joins the entropy data of the neighbouring intervals.
  jpg.erase(jpg.begin() + static_cast<std::ptrdiff_t>(at),
            jpg.begin() + static_cast<std::ptrdiff_t>(at + 2));
  return jpg;
}

bool write_file(const std::string& path, const bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // The close comes first in the condition, so it happens even after a short write, and its result
  // counts because buffered bytes may fail to reach the disk only then.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace fixture
