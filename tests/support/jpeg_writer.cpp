#include "tests/support/jpeg_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <stdexcept>

namespace fixture {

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
constexpr std::array<std::uint8_t, 16> dc_chrominance_bits = {
    0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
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
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> size{};  // 0: symbol not in the table
};

huffman_codes derive_codes(const huffman_table_spec& t) {
  huffman_codes hc;
  std::uint32_t code = 0;
  std::size_t p = 0;
  for (int l = 1; l <= 16; ++l) {
    for (int i = 0; i < t.bits[l - 1] && p < t.values.size(); ++i, ++p) {
      std::uint8_t sym = t.values[p];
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
  double rows[8][8];  // rows[y][u]
  for (int y = 0; y < 8; ++y) {
    const std::uint8_t* s = plane + y * stride;
    double in[8];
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
      const double d = q[k] ? f / q[k] : f;
      // Rounded half away from zero; baseline categories keep DC within
      // 11 bits and AC within 10.
      const double lim = k == 0 ? 2047.0 : 1023.0;
      const double r = std::round(d);
      out[k] = static_cast<int>(r < -lim ? -lim : r > lim ? lim : r);
    }
  }
}

void put16(bytes& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_segment(bytes& out, std::uint8_t marker, const bytes& payload) {
  out.push_back(0xFF);
  out.push_back(marker);
  put16(out, static_cast<unsigned>(payload.size() + 2));
  out.insert(out.end(), payload.begin(), payload.end());
}

struct frame_geometry {
  int width = 0, height = 0;
  int hmax = 1, vmax = 1;
  int mcus_x = 0, mcus_y = 0;
  std::vector<int> h, v;  // clamped encoding factors
};

frame_geometry geometry(const jpeg_spec& spec) {
  frame_geometry g;
  g.width = spec.width, g.height = spec.height;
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
  g.mcus_x = (g.width + 8 * g.hmax - 1) / (8 * g.hmax);
  g.mcus_y = (g.height + 8 * g.vmax - 1) / (8 * g.vmax);
  return g;
}

// Where each component's data comes from, ready for encoding.
struct component_data {
  grid blocks;   // padded block grid
  image padded;  // samples, blocks.width*8 x blocks.height*8
  const std::vector<quantized_block>* coefs = nullptr;
  std::vector<quantized_block> dc_blocks;  // from dc_values
};

void prepare_components(const jpeg_spec& spec, const frame_geometry& g,
                        std::vector<component_data>& data) {
  const std::size_t n = spec.components.size();
  data.resize(n);
  const bool explicit_coefs =
      !spec.coefficients.empty() || !spec.dc_values.empty();
  std::vector<image> converted;
  const std::vector<image>* source_planes = &converted;
  if (!explicit_coefs) {
    if (!spec.planes.empty()) {
      source_planes = &spec.planes;
    } else if (spec.source.empty()) {
      converted = rgb_to_ycbcr(make_test_image(g.width, g.height, 3));
    } else if (spec.source.channels >= 3 || n >= 3) {
      converted = rgb_to_ycbcr(spec.source);
    } else {
      converted.push_back(spec.source);
    }
    if (n == 1 && converted.size() > 1) converted.resize(1);  // Y only
  }
  for (std::size_t c = 0; c < n; ++c) {
    component_data& d = data[c];
    d.blocks = {g.mcus_x * g.h[c], g.mcus_y * g.v[c]};
    const std::size_t count =
        static_cast<std::size_t>(d.blocks.width) * d.blocks.height;
    if (explicit_coefs) {
      if (c < spec.coefficients.size()) {
        d.coefs = &spec.coefficients[c];
      } else {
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
    if (size.width != g.width || size.height != g.height) {
      reduced = downsample(*frame_plane, size.width, size.height);
      comp = &reduced;
    }
    // Pad to whole blocks by repeating the last column and row.
    d.padded = image(d.blocks.width * 8, d.blocks.height * 8, 1);
    const std::size_t pw = static_cast<std::size_t>(d.padded.width);
    const std::size_t cw = static_cast<std::size_t>(size.width);
    for (int y = 0; y < d.padded.height; ++y) {
      const std::uint8_t* in =
          comp->pixels.data() + std::min(y, size.height - 1) * cw;
      std::uint8_t* out = d.padded.pixels.data() + y * pw;
      std::copy(in, in + cw, out);
      std::fill(out + cw, out + pw, in[cw - 1]);
    }
  }
}

struct table_state {
  std::map<int, std::array<std::uint16_t, 64>> quant;
  std::map<int, huffman_codes> dc, ac;
};

void write_dqt(bytes& out, const std::vector<const quant_table_spec*>& tables,
               bool one_segment, table_state& ts) {
  bytes payload;
  for (const quant_table_spec* t : tables) {
    payload.push_back(
        static_cast<std::uint8_t>((t->precision << 4) | (t->number & 15)));
    for (int k = 0; k < 64; ++k) {
      unsigned v = t->values[zigzag_order[k]];
      if (t->precision != 0)
        payload.push_back(static_cast<std::uint8_t>(v >> 8));
      payload.push_back(static_cast<std::uint8_t>(v));
    }
    ts.quant[t->number & 15] = t->values;
    if (!one_segment) put_segment(out, 0xDB, payload), payload.clear();
  }
  if (!payload.empty()) put_segment(out, 0xDB, payload);
}

void write_dht(bytes& out, const std::vector<const huffman_table_spec*>& tables,
               bool one_segment, table_state& ts) {
  bytes payload;
  for (const huffman_table_spec* t : tables) {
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

void write_extras(bytes& out, const jpeg_spec& spec, place where, int scan) {
  for (const extra_segment& e : spec.extra_segments) {
    if (e.where != where || (where == place::before_scan && e.scan != scan))
      continue;
    if (e.raw) {
      out.push_back(0xFF);
      out.push_back(e.marker);
      out.insert(out.end(), e.payload.begin(), e.payload.end());
    } else {
      put_segment(out, e.marker, e.payload);
    }
  }
}

class scan_encoder {
 public:
  scan_encoder(bytes& out, const jpeg_spec& spec, const frame_geometry& g,
               std::vector<component_data>& data, const table_state& ts)
      : out_(out), spec_(spec), g_(g), data_(data), ts_(ts), bits_(out) {}

  void encode(const std::vector<int>& comps, int restart_interval) {
    struct member {
      const component_data* d;
      const std::array<std::uint16_t, 64>* q;
      const huffman_codes* dc;
      const huffman_codes* ac;
      int h, v;
      int pred = 0;
    };
    std::vector<member> m;
    for (int ci : comps) {
      const component_spec& cs = spec_.components[static_cast<std::size_t>(ci)];
      member x{};
      x.d = &data_[static_cast<std::size_t>(ci)];
      x.q = lookup_quant(cs.quant_table);
      x.dc = lookup_huffman(ts_.dc, cs.dc_table, 0);
      x.ac = lookup_huffman(ts_.ac, cs.ac_table, 1);
      x.h = g_.h[static_cast<std::size_t>(ci)];
      x.v = g_.v[static_cast<std::size_t>(ci)];
      m.push_back(x);
    }
    int mx_count, my_count;
    if (m.size() == 1) {
      grid size = component_size(spec_, comps[0]);
      mx_count = (size.width + 7) / 8;
      my_count = (size.height + 7) / 8;
      m[0].h = m[0].v = 1;
    } else {
      mx_count = g_.mcus_x;
      my_count = g_.mcus_y;
    }
    const long total = static_cast<long>(mx_count) * my_count;
    long done = 0;
    int next_rst = 0;
    quantized_block blk;
    for (int my = 0; my < my_count; ++my) {
      for (int mx = 0; mx < mx_count; ++mx) {
        for (member& x : m) {
          for (int by = 0; by < x.v; ++by) {
            for (int bx = 0; bx < x.h; ++bx) {
              int col = mx * x.h + bx, row = my * x.v + by;
              block_of(*x.d, col, row, *x.q, blk);
              encode_block(blk, x.pred, *x.dc, *x.ac);
            }
          }
        }
        ++done;
        if (restart_interval > 0 && done % restart_interval == 0 &&
            done < total) {
          bits_.flush();
          out_.push_back(0xFF);
          out_.push_back(static_cast<std::uint8_t>(0xD0 + next_rst));
          next_rst = (next_rst + 1) & 7;
          for (member& x : m) x.pred = 0;
        }
      }
    }
    bits_.flush();
  }

 private:
  const std::array<std::uint16_t, 64>* lookup_quant(int number) {
    auto it = ts_.quant.find(number);
    if (it != ts_.quant.end()) return &it->second;
    if (!fallback_quant_) {
      fallback_quant_ = standard_quant_table(0, spec_.quality, 0).values;
    }
    return &*fallback_quant_;
  }
  const huffman_codes* lookup_huffman(
      const std::map<int, huffman_codes>& tables, int number, int cls) {
    auto it = tables.find(number);
    if (it != tables.end()) return &it->second;
    int which = number == 0 ? 0 : 1;
    std::optional<huffman_codes>& slot = fallback_huff_[cls][which];
    if (!slot) slot = derive_codes(standard_huffman_table(cls, which, number));
    return &*slot;
  }

  void block_of(const component_data& d, int col, int row,
                const std::array<std::uint16_t, 64>& q, quantized_block& out) {
    const std::size_t index =
        static_cast<std::size_t>(row) * d.blocks.width + col;
    if (d.coefs) {
      if (index < d.coefs->size())
        out = (*d.coefs)[index];
      else
        out.fill(0);
      return;
    }
    const std::size_t stride = static_cast<std::size_t>(d.padded.width);
    forward_dct(d.padded.pixels.data() +
                    static_cast<std::size_t>(row) * 8 * stride +
                    static_cast<std::size_t>(col) * 8,
                stride, q.data(), out.data());
  }

  void put_symbol(const huffman_codes& t, int sym) {
    if (t.size[sym] == 0)
      throw std::invalid_argument("symbol " + std::to_string(sym) +
                                  " missing from a Huffman table");
    bits_.put(t.code[sym], t.size[sym]);
  }
  void put_value(int v, int s) {
    if (s == 0) return;
    unsigned bitsv = static_cast<unsigned>(v < 0 ? v - 1 : v);
    bits_.put(bitsv & ((1u << s) - 1), s);
  }

  void encode_block(const quantized_block& blk, int& pred,
                    const huffman_codes& dc, const huffman_codes& ac) {
    int diff = blk[0] - pred;
    pred = blk[0];
    int s = category(diff);
    put_symbol(dc, s);
    put_value(diff, s);
    int run = 0;
    for (int k = 1; k < 64; ++k) {
      int v = blk[zigzag_order[k]];
      if (v == 0) {
        ++run;
        continue;
      }
      while (run > 15) put_symbol(ac, 0xF0), run -= 16;
      s = category(v);
      put_symbol(ac, (run << 4) | s);
      put_value(v, s);
      run = 0;
    }
    if (run > 0) put_symbol(ac, 0x00);
  }

  bytes& out_;
  const jpeg_spec& spec_;
  const frame_geometry& g_;
  std::vector<component_data>& data_;
  const table_state& ts_;
  bit_writer bits_;
  std::optional<std::array<std::uint16_t, 64>> fallback_quant_;
  std::optional<huffman_codes> fallback_huff_[2][2];
};

}  // namespace

quant_table_spec standard_quant_table(int which, int quality, int number,
                                      bool sixteen_bit) {
  quality = std::clamp(quality, 1, 100);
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

huffman_table_spec standard_huffman_table(int table_class, int which,
                                          int number) {
  huffman_table_spec t;
  t.table_class = table_class;
  t.number = number;
  if (table_class == 0) {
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

grid block_grid(const jpeg_spec& spec, int c) {
  frame_geometry g = geometry(spec);
  return {g.mcus_x * g.h[static_cast<std::size_t>(c)],
          g.mcus_y * g.v[static_cast<std::size_t>(c)]};
}

grid component_size(const jpeg_spec& spec, int c) {
  frame_geometry g = geometry(spec);
  const long h = g.h[static_cast<std::size_t>(c)];
  const long v = g.v[static_cast<std::size_t>(c)];
  return {static_cast<int>((g.width * h + g.hmax - 1) / g.hmax),
          static_cast<int>((g.height * v + g.vmax - 1) / g.vmax)};
}

void bit_writer::put(std::uint32_t value, int count) {
  acc_ = (acc_ << count) | (value & ((1u << count) - 1));
  held_ += count;
  while (held_ >= 8) {
    std::uint8_t b = static_cast<std::uint8_t>(acc_ >> (held_ - 8));
    out_.push_back(b);
    if (b == 0xFF) out_.push_back(0x00);
    held_ -= 8;
  }
  acc_ &= (1u << held_) - 1;
}

void bit_writer::flush() {
  if (held_ > 0) put((1u << (8 - held_)) - 1, 8 - held_);
}

bytes write_jpeg(const jpeg_spec& spec) {
  const frame_geometry g = geometry(spec);
  std::vector<component_data> data;
  prepare_components(spec, g, data);

  std::vector<scan_spec> scans = spec.scans;
  if (scans.empty()) {
    scan_spec all;
    for (std::size_t c = 0; c < spec.components.size(); ++c)
      all.components.push_back(static_cast<int>(c));
    scans.push_back(all);
  }

  // Default tables: whatever the frame and the scans refer to.
  std::vector<quant_table_spec> quant = spec.quant_tables;
  if (quant.empty()) {
    std::set<int> used;
    for (const component_spec& c : spec.components)
      if (c.quant_table >= 0 && c.quant_table <= 3) used.insert(c.quant_table);
    for (int n : used)
      quant.push_back(standard_quant_table(n == 0 ? 0 : 1, spec.quality, n));
  }
  std::vector<huffman_table_spec> huff = spec.huffman_tables;
  if (huff.empty()) {
    std::set<int> dc_used, ac_used;
    for (const scan_spec& s : scans)
      for (int ci : s.components) {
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
    put16(p, static_cast<unsigned>(g.height));
    put16(p, static_cast<unsigned>(g.width));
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
  int restart_interval = spec.restart_interval;
  if (restart_interval > 0) {
    bytes p;
    put16(p, static_cast<unsigned>(restart_interval));
    put_segment(out, 0xDD, p);
  }

  scan_encoder enc(out, spec, g, data, ts);
  for (std::size_t k = 0; k < scans.size(); ++k) {
    const scan_spec& s = scans[k];
    const int scan_no = static_cast<int>(k);
    if (k > 0) {
      write_dqt(out, quant_at(scan_no), spec.one_dqt_segment, ts);
      write_dht(out, huff_at(scan_no), spec.one_dht_segment, ts);
    }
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
    p.push_back(static_cast<std::uint8_t>(s.ss));
    p.push_back(static_cast<std::uint8_t>(s.se));
    p.push_back(static_cast<std::uint8_t>(s.ah_al));
    put_segment(out, 0xDA, p);
    if (s.data)
      out.insert(out.end(), s.data->begin(), s.data->end());
    else
      enc.encode(s.components, restart_interval);
  }
  write_extras(out, spec, place::before_eoi, 0);
  if (spec.write_eoi) {
    out.push_back(0xFF);
    out.push_back(0xD9);
  }
  return out;
}

// --- Byte-level edits -------------------------------------------------------

std::vector<marker_info> list_markers(const bytes& jpg) {
  std::vector<marker_info> r;
  const std::size_t n = jpg.size();
  std::size_t i = 0;
  while (i + 1 < n) {
    if (jpg[i] != 0xFF) {
      ++i;
      continue;
    }
    const std::uint8_t code = jpg[i + 1];
    if (code == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    if (code == 0x00) {  // stuffed zero
      i += 2;
      continue;
    }
    if (code == 0xD8 || code == 0xD9 || code == 0x01 ||
        (code >= 0xD0 && code <= 0xD7)) {
      r.push_back({i, code, 2});
      i += 2;
      continue;
    }
    if (i + 3 >= n) {
      r.push_back({i, code, n - i});
      break;
    }
    const std::size_t len = (std::size_t(jpg[i + 2]) << 8) | jpg[i + 3];
    if (len < 2 || i + 2 + len > n) {
      r.push_back({i, code, n - i});
      break;
    }
    r.push_back({i, code, 2 + len});
    i += 2 + len;
  }
  return r;
}

namespace {

const marker_info* nth_marker(const std::vector<marker_info>& list,
                              bool (*match)(std::uint8_t, std::uint8_t),
                              std::uint8_t code, int n) {
  for (const marker_info& m : list)
    if (match(m.code, code) && n-- == 0) return &m;
  return nullptr;
}
bool same_code(std::uint8_t a, std::uint8_t b) { return a == b; }
bool any_restart(std::uint8_t a, std::uint8_t) {
  return a >= 0xD0 && a <= 0xD7;
}

void require(const marker_info* m) {
  if (!m) throw std::invalid_argument("marker not found");
}

}  // namespace

std::size_t find_marker(const bytes& jpg, std::uint8_t code, int n) {
  auto list = list_markers(jpg);
  const marker_info* m = nth_marker(list, same_code, code, n);
  return m ? m->offset : npos;
}

std::size_t find_restart(const bytes& jpg, int n) {
  auto list = list_markers(jpg);
  const marker_info* m = nth_marker(list, any_restart, 0, n);
  return m ? m->offset : npos;
}

bytes truncated(bytes jpg, std::size_t size) {
  if (size < jpg.size()) jpg.resize(size);
  return jpg;
}

bytes inserted(bytes jpg, std::size_t offset, const bytes& what) {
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
  jpg[m->offset + 1] = new_code;
  return jpg;
}

bytes without_marker(bytes jpg, std::uint8_t code, int n) {
  auto list = list_markers(jpg);
  const marker_info* m = nth_marker(list, same_code, code, n);
  require(m);
  auto at = jpg.begin() + static_cast<std::ptrdiff_t>(m->offset);
  jpg.erase(at, at + static_cast<std::ptrdiff_t>(m->size));
  return jpg;
}

bytes with_garbage_before(bytes jpg, std::uint8_t code, int n,
                          const bytes& garbage) {
  std::size_t at = find_marker(jpg, code, n);
  if (at == npos) throw std::invalid_argument("marker not found");
  return inserted(std::move(jpg), at, garbage);
}

bytes with_restart_replaced(bytes jpg, int n, std::uint8_t new_code) {
  std::size_t at = find_restart(jpg, n);
  if (at == npos) throw std::invalid_argument("restart marker not found");
  jpg[at + 1] = new_code;
  return jpg;
}

bytes without_restart(bytes jpg, int n) {
  std::size_t at = find_restart(jpg, n);
  if (at == npos) throw std::invalid_argument("restart marker not found");
  jpg.erase(jpg.begin() + static_cast<std::ptrdiff_t>(at),
            jpg.begin() + static_cast<std::ptrdiff_t>(at + 2));
  return jpg;
}

bool write_file(const std::string& path, const bytes& data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace fixture
