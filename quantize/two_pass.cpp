// Two-pass quantizer: histogram, median cut, representative colours,
// inverse-colormap cache and the plain and dithering second-pass mappers.
// The prescan and both mappers have a fast form and a plain twin that
// follows the algorithm step by step; the two give the same bytes, and
// the selector installs the plain twins at the plain kernel level
// (decoder/vector.h) and the fast forms above it.

#include "quantize/two_pass.h"

#include <cstddef>
#include <cstdint>

#include "decoder/errors.h"
#include "decoder/lzw_stream.h"
#include "decoder/selectors.h"
#include "decoder/state.h"
#include "decoder/vector.h"

#if UNPIX_SSE2
#include <emmintrin.h>
#endif

namespace {

constexpr int histogram_blocks = 64;
constexpr std::size_t histogram_block_bytes =
    histogram_block_entries * sizeof(std::uint16_t);
constexpr int max_colors = 256;

struct two_pass_module {
  histogram_block* hist = nullptr;      // 64 block pointers
  sample_array ycc_colormap = nullptr;  // rows Y, Cb, Cr
  sample_array colormap = nullptr;      // output colour space
  // Dithering: entries of three errors (Y, Cb, Cr) in units of 1/16,
  // image_width + 2 entries per array.
  std::int16_t* errors_a = nullptr;
  std::int16_t* errors_b = nullptr;
  bool odd_row = false;  // the next row is scanned right to left
  mapper_tables tables;  // of the second pass
  // When the writer hands over its compressor: the row mapped last, not
  // yet compressed (it goes into the compressor while the next row is
  // mapped), and the rows of the second pass still to come.
  lzw_compressor* lzw = nullptr;
  const sample* pending = nullptr;
  std::int32_t rows_left = 0;
};
two_pass_module tp;

inline std::uint16_t* cell_at(histogram_block hist[], int c0, int c1, int c2) {
  return hist[c0] + c1 * 32 + c2;
}

// True when some cell of the box with bounds lo..hi (per axis) is non-zero.
bool any_cell(histogram_block hist[], const std::int32_t lo[3],
              const std::int32_t hi[3]) {
  for (int c0 = lo[0]; c0 <= hi[0]; c0++)
    for (int c1 = lo[1]; c1 <= hi[1]; c1++) {
      const std::uint16_t* cell = cell_at(hist, c0, c1, lo[2]);
      for (int c2 = lo[2]; c2 <= hi[2]; c2++)
        if (*cell++ != 0) return true;
    }
  return false;
}

// True when the plane at position v of the axis, within the other bounds
// of the box, holds a non-empty cell.
bool plane_holds_cells(histogram_block hist[], const color_box& b, int axis,
                       std::int32_t v) {
  std::int32_t lo[3] = {b.min[0], b.min[1], b.min[2]};
  std::int32_t hi[3] = {b.max[0], b.max[1], b.max[2]};
  lo[axis] = hi[axis] = v;
  return any_cell(hist, lo, hi);
}

// Moves each bound of the box inward to the first plane holding a
// non-empty cell (Y min, Y max, Cb min, ..., Cr max), then counts the
// non-empty cells inside.
void shrink_box(histogram_block hist[], color_box& b) {
  for (int axis = 0; axis < 3; axis++) {
    if (b.max[axis] > b.min[axis])
      for (std::int32_t v = b.min[axis]; v <= b.max[axis]; v++)
        if (plane_holds_cells(hist, b, axis, v)) {
          b.min[axis] = v;
          break;
        }
    if (b.max[axis] > b.min[axis])
      for (std::int32_t v = b.max[axis]; v >= b.min[axis]; v--)
        if (plane_holds_cells(hist, b, axis, v)) {
          b.max[axis] = v;
          break;
        }
  }
  std::int32_t count = 0;
  for (int c0 = b.min[0]; c0 <= b.max[0]; c0++)
    for (int c1 = b.min[1]; c1 <= b.max[1]; c1++) {
      const std::uint16_t* cell = cell_at(hist, c0, c1, b.min[2]);
      for (int c2 = b.min[2]; c2 <= b.max[2]; c2++)
        if (*cell++ != 0) count++;
    }
  b.colorcount = count;
}

bool single_cell(const color_box& b) {
  for (int axis = 0; axis < 3; axis++)
    if (b.min[axis] != b.max[axis]) return false;
  return true;
}

// The box with the most non-empty cells among those that are not a single
// cell; the earliest wins among equals. Null when none qualifies.
color_box* most_populous(color_box boxes[], int count) {
  color_box* which = nullptr;
  std::int32_t best = 0;
  for (int i = 0; i < count; i++) {
    const color_box& b = boxes[i];
    if (!single_cell(b) && b.colorcount > best) {
      best = b.colorcount;
      which = &boxes[i];
    }
  }
  return which;
}

// The box with the largest (2 e0)^2 + (2 e1)^2 + (2 e2)^2; the earliest
// wins among equals. Null when every box is a single cell.
color_box* largest_box(color_box boxes[], int count) {
  color_box* which = nullptr;
  std::int32_t best = 0;
  for (int i = 0; i < count; i++) {
    const color_box& b = boxes[i];
    std::int32_t size = 0;
    for (int axis = 0; axis < 3; axis++) {
      const std::int32_t e = 2 * (b.max[axis] - b.min[axis]);
      size += e * e;
    }
    if (size > best) {
      best = size;
      which = &boxes[i];
    }
  }
  return which;
}

void two_pass_init(decoder_state& st) {
  tp = {};
  system_methods& sys = *st.sys_methods;
  if (st.desired_colors < 8)
    fail(st, "Cannot request less than 8 quantized colors");
  if (st.desired_colors > max_colors)
    fail(st, "Cannot request more than %d quantized colors", max_colors);
  tp.hist = static_cast<histogram_block*>(
      sys.alloc_small(histogram_blocks * sizeof(histogram_block)));
  // The 64 blocks in one allocation, in order, so that the fast prescan
  // reaches a cell without the block's pointer (count_cells).
  auto* cells = static_cast<std::uint16_t*>(
      sys.alloc_bulk(histogram_blocks * histogram_block_bytes));
  zero_fill(cells, histogram_blocks * histogram_block_bytes);
  for (int i = 0; i < histogram_blocks; i++)
    tp.hist[i] = cells + i * histogram_block_entries;
  tp.ycc_colormap = sys.alloc_small_sarray(st.desired_colors, 3);
  tp.colormap =
      sys.alloc_small_sarray(st.desired_colors, st.converted_components);
  st.colormap = tp.colormap;
  if (st.do_dither) {
    const std::size_t bytes =
        (static_cast<std::size_t>(st.image_width) + 2) * 3 * 2;
    tp.errors_a = static_cast<std::int16_t*>(sys.alloc_bulk(bytes));
    zero_fill(tp.errors_a, bytes);
    tp.errors_b = static_cast<std::int16_t*>(sys.alloc_bulk(bytes));
  }
  tp.odd_row = false;
  st.pass_count += 1;
}

void two_pass_prescan(decoder_state& st, int num_rows, sample_image rows,
                      sample_array) {
  for (int r = 0; r < num_rows; r++)
    count_cells(tp.hist, rows[0][r], rows[1][r], rows[2][r], st.image_width);
}

void two_pass_prescan_plain(decoder_state& st, int num_rows, sample_image rows,
                            sample_array) {
  for (int r = 0; r < num_rows; r++)
    count_cells_plain(tp.hist, rows[0][r], rows[1][r], rows[2][r],
                      st.image_width);
}

using map_row_routine = void(const mapper_tables&, const sample*, const sample*,
                             const sample*, sample*, std::int32_t);
using dither_row_routine = void(const mapper_tables&, const sample*,
                                const sample*, const sample*, sample*,
                                std::int32_t, bool, const std::int16_t*,
                                std::int16_t*);

template <map_row_routine* row_mapper>
void map_plain(decoder_state& st, int num_rows, sample_image rows,
               sample_array output) {
  for (int r = 0; r < num_rows; r++)
    row_mapper(tp.tables, rows[0][r], rows[1][r], rows[2][r], output[r],
               st.image_width);
  sample_array image[1] = {output};
  st.stage_methods->write_pixel_rows(st, num_rows, image);
}

// Floyd-Steinberg dithering in YCbCr, serpentine: the row parity picks the
// direction and which error array is read.
template <dither_row_routine* row_mapper>
void map_dither(decoder_state& st, int num_rows, sample_image rows,
                sample_array output) {
  for (int r = 0; r < num_rows; r++) {
    const bool reverse = tp.odd_row;
    tp.odd_row = !tp.odd_row;
    row_mapper(tp.tables, rows[0][r], rows[1][r], rows[2][r], output[r],
               st.image_width, reverse, reverse ? tp.errors_b : tp.errors_a,
               reverse ? tp.errors_a : tp.errors_b);
  }
  sample_array image[1] = {output};
  st.stage_methods->write_pixel_rows(st, num_rows, image);
}

// The mappers of the fast second pass when the writer hands over its
// compressor: row r is mapped while row r - 1 is compressed in the same
// loop; the last row of the pass is compressed alone. A pending row that
// the next row would overwrite, or the image's first row (the
// compressor's first byte), is compressed before the next row is mapped.
template <bool dither>
void map_and_compress(decoder_state& st, int num_rows, sample_image rows,
                      sample_array output) {
  const std::int32_t width = st.image_width;
  const std::size_t bytes = static_cast<std::size_t>(width);
  lzw_compressor& c = *tp.lzw;
  for (int r = 0; r < num_rows; r++) {
    sample* const out = output[r];
    if (tp.pending != nullptr && (tp.pending == out || c.first_byte)) {
      lzw_stream_compress(c, tp.pending, bytes);
      tp.pending = nullptr;
    }
    const bool reverse = tp.odd_row;
    if (dither) tp.odd_row = !tp.odd_row;
    const std::int16_t* cur = reverse ? tp.errors_b : tp.errors_a;
    std::int16_t* next = reverse ? tp.errors_a : tp.errors_b;
    if (tp.pending == nullptr) {
      if (dither)
        dither_row(tp.tables, rows[0][r], rows[1][r], rows[2][r], out, width,
                   reverse, cur, next);
      else
        map_row(tp.tables, rows[0][r], rows[1][r], rows[2][r], out, width);
    } else {
      if (dither)
        dither_row_compress(tp.tables, rows[0][r], rows[1][r], rows[2][r], out,
                            width, reverse, cur, next, c, tp.pending);
      else
        map_row_compress(tp.tables, rows[0][r], rows[1][r], rows[2][r], out,
                         width, c, tp.pending);
    }
    tp.pending = out;
    if (tp.rows_left > 0 && --tp.rows_left == 0) {
      lzw_stream_compress(c, out, bytes);
      tp.pending = nullptr;
    }
  }
}

// Chooses the colours, hands them to the writer, clears the cache and
// runs the final pass with the given mappers.
// With compress, a writer that hands over its compressor gets the rows
// compressed by the mapping loop itself (map_and_compress).
void choose_colors_and_map(decoder_state& st, row_source* source,
                           row_processor* plain_mapper,
                           row_processor* dither_mapper, bool compress) {
  system_methods& sys = *st.sys_methods;
  const int desired = st.desired_colors;
  color_box* boxes = static_cast<color_box*>(
      sys.alloc_small(static_cast<std::size_t>(desired) * sizeof(color_box)));
  const int count = median_cut(tp.hist, boxes, desired);
  for (int i = 0; i < count; i++) {
    sample color[3];
    box_color(tp.hist, boxes[i], color);
    for (int c = 0; c < 3; c++) tp.ycc_colormap[c][i] = color[c];
  }
  st.colormap_size = count;
  sample_array in_view[3] = {tp.ycc_colormap, tp.ycc_colormap + 1,
                             tp.ycc_colormap + 2};
  sample_array out_view[4] = {};
  for (int c = 0; c < st.converted_components && c < 4; c++)
    out_view[c] = tp.colormap + c;
  st.stage_methods->convert_colors(st, 1, count, in_view, out_view);
  trace(st, 1, "Selected %d colors for quantization", count);
  sys.free_small(boxes);

  st.colormap = tp.colormap;
  st.colormap_size = count;
  st.stage_methods->receive_colormap(st, count, tp.colormap);

  for (int i = 0; i < histogram_blocks; i++)
    zero_fill(tp.hist[i], histogram_block_bytes);
  build_mapper_tables(tp.hist, tp.ycc_colormap, count, st.clamp_table,
                      tp.tables);
  if (compress) {
    tp.lzw = st.stage_methods->index_compressor(st);
    tp.pending = nullptr;
    tp.rows_left = st.image_height;
    if (tp.lzw != nullptr) {
      plain_mapper = map_and_compress<false>;
      dither_mapper = map_and_compress<true>;
    }
  }
  source(st, st.do_dither ? dither_mapper : plain_mapper);
}

void two_pass_second_pass(decoder_state& st, row_source* source) {
  choose_colors_and_map(st, source, map_plain<map_row>, map_dither<dither_row>,
                        true);
}

void two_pass_second_pass_plain(decoder_state& st, row_source* source) {
  choose_colors_and_map(st, source, map_plain<map_row_plain>,
                        map_dither<dither_row_plain>, false);
}

void two_pass_rows(decoder_state& st, int, sample_image, sample_array) {
  fail(st, "Should not get here!");
}

void install(decoder_state& st, bool plain) {
  if (!st.do_two_pass) return;
  decoder_methods& m = *st.stage_methods;
  m.init_quantizer = two_pass_init;
  m.prescan_rows = plain ? two_pass_prescan_plain : two_pass_prescan;
  m.quantize_second_pass =
      plain ? two_pass_second_pass_plain : two_pass_second_pass;
  m.term_quantizer = do_nothing;
  m.quantize_rows = two_pass_rows;
}

// The cache entry (colour index + 1) of a colour, filling its update box
// when it has not been computed yet.
inline int cached_entry(const mapper_tables& t, int y, int cb, int cr) {
  const std::uint16_t* cell = cell_at(t.cache, y >> 2, cb >> 3, cr >> 3);
  if (*cell == 0)
    fill_update_box(t.cache, t.ycc_colormap, t.colors, y >> 2, cb >> 3,
                    cr >> 3);
  return *cell;
}

// The fast mappers' way to an empty cell: fill its update box from the
// clamped values of the corrected entries x0, x1, x2 (offset by 256).
[[gnu::noinline, gnu::cold]] unsigned fill_cell(const mapper_tables& t,
                                                const std::uint16_t* cell,
                                                std::ptrdiff_t x0,
                                                std::ptrdiff_t x1,
                                                std::ptrdiff_t x2) {
  fill_update_box(t.cache, t.ycc_colormap, t.colors, t.value[x0] >> 2,
                  t.value[x1] >> 3, t.value[x2] >> 3);
  return *cell;
}

// The dithering mapper with its dependent chain per pixel kept short:
// cache entry -> 7 x its colour -> error share of the next pixel -> one
// look-up each for the cell's block and offsets (clamp and cell arithmetic
// folded into the tables) -> cache entry. Only the three shares of the next
// pixel are carried in registers; the next-row entries are built in place
// (set to err, then 5 err and 3 err added by the two following pixels),
// which gives the same sums as the plain routine's open shares.
// each() runs once per pixel inside the loop: the compressing mappers put
// one byte of the row before into the compressor there.
template <bool reverse, class Each>
[[gnu::always_inline]] inline void dither_row_fast(
    const mapper_tables& t, const sample* y, const sample* cb,
    const sample* cr, sample* out, std::int32_t width,
    const std::int16_t* cur, std::int16_t* next, Each each) {
  constexpr std::ptrdiff_t step = reverse ? -1 : 1;
  const std::ptrdiff_t start = reverse ? width - 1 : 0;
  std::int16_t* __restrict below = next + 3 * std::ptrdiff_t{width};
  below[0] = below[1] = below[2] = 0;              // entry width
  const std::int16_t* __restrict above = cur + 3;  // entry k + 1
  std::int16_t* const end = next;
  // The corrected value of a component is y + 256 + ((p - 7 c) >> 4)
  // (entry x + 256 of the tables): p is the pixel's share from the row
  // above plus 7 x the last pixel's clamped value plus the 8 that rounds,
  // summed before the last pixel's colour c is known, so that only one
  // subtraction and the shift wait for the cache entry. The sevenfold
  // colour of entry 0 is 0, which starts the row.
  std::ptrdiff_t p0 = above[0] + 8, p1 = above[1] + 8, p2 = above[2] + 8;
  unsigned entry = 0;
#if UNPIX_SSE2
  // The errors of the last pixel and of the one before, in 16-bit lanes
  // 1 to 3 (lane 0 stays 0); the completed entry is stored with lanes 1 to
  // 3 on its three values, and lane 0 on the last value of the entry below
  // it, which the next step writes in full.
  __m128i e1 = _mm_setzero_si128(), e2 = _mm_setzero_si128();
#else
  int e1_0 = 0, e1_1 = 0, e1_2 = 0;  // error of the last pixel
  int e2_0 = 0, e2_1 = 0, e2_2 = 0;  // and of the one before
#endif
  std::ptrdiff_t i = start;
  while (below != end) {
    const std::ptrdiff_t d0 = (p0 - t.color7_of_entry[0][entry]) >> 4;
    const std::ptrdiff_t d1 = (p1 - t.color7_of_entry[1][entry]) >> 4;
    const std::ptrdiff_t d2 = (p2 - t.color7_of_entry[2][entry]) >> 4;
    const std::ptrdiff_t v0 = y[i] + std::ptrdiff_t{256};
    const std::ptrdiff_t v1 = cb[i] + std::ptrdiff_t{256};
    const std::ptrdiff_t v2 = cr[i] + std::ptrdiff_t{256};
    // The sample's own offset goes into the table base, off the chain.
    const std::uint16_t* cell = (t.y_block + v0)[d0] +
                                (t.cb_offset + v1)[d1] + (t.cr_offset + v2)[d2];
    const std::ptrdiff_t x0 = v0 + d0, x1 = v1 + d1, x2 = v2 + d2;
    entry = *cell;
    if (entry == 0) [[unlikely]]
      entry = fill_cell(t, cell, x0, x1, x2);
    out[i] = static_cast<sample>(entry - 1);
    p0 = above[3] + t.value7[x0];  // entry k + 2: the next pixel's above
    p1 = above[4] + t.value7[x1];
    p2 = above[5] + t.value7[x2];
    const int err0 = t.value[x0] - t.color_of_entry[0][entry];
    const int err1 = t.value[x1] - t.color_of_entry[1][entry];
    const int err2 = t.value[x2] - t.color_of_entry[2][entry];
#if UNPIX_SSE2
    const __m128i e = _mm_insert_epi16(
        _mm_insert_epi16(_mm_insert_epi16(_mm_setzero_si128(), err0, 1), err1,
                         2),
        err2, 3);
    const __m128i five_e1 = _mm_add_epi16(e1, _mm_slli_epi16(e1, 2));
    const __m128i three_e = _mm_add_epi16(e, _mm_slli_epi16(e, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(below + 2),
                     _mm_add_epi16(_mm_add_epi16(e2, five_e1), three_e));
    e2 = e1;
    e1 = e;
#else
    below[3] = static_cast<std::int16_t>(e2_0 + 5 * e1_0 + 3 * err0);
    below[4] = static_cast<std::int16_t>(e2_1 + 5 * e1_1 + 3 * err1);
    below[5] = static_cast<std::int16_t>(e2_2 + 5 * e1_2 + 3 * err2);
    e2_0 = e1_0, e2_1 = e1_1, e2_2 = e1_2;
    e1_0 = err0, e1_1 = err1, e1_2 = err2;
#endif
    below -= 3;
    above += 3;
    i += step;
    each();
  }
#if UNPIX_SSE2
  // Entry 1, then the pad entry 0 (whose last value the store touched).
  _mm_storel_epi64(reinterpret_cast<__m128i*>(below + 2),
                   _mm_add_epi16(e2, _mm_add_epi16(e1, _mm_slli_epi16(e1, 2))));
  below[0] = static_cast<std::int16_t>(_mm_extract_epi16(e1, 1));
  below[1] = static_cast<std::int16_t>(_mm_extract_epi16(e1, 2));
  below[2] = static_cast<std::int16_t>(_mm_extract_epi16(e1, 3));
#else
  below[3] = static_cast<std::int16_t>(e2_0 + 5 * e1_0);  // entry 1
  below[4] = static_cast<std::int16_t>(e2_1 + 5 * e1_1);
  below[5] = static_cast<std::int16_t>(e2_2 + 5 * e1_2);
  below[0] = static_cast<std::int16_t>(e1_0);  // pad entry 0
  below[1] = static_cast<std::int16_t>(e1_1);
  below[2] = static_cast<std::int16_t>(e1_2);
#endif
}

}  // namespace

void select_two_pass_quantizer(decoder_state& st) {
  install(st, image_kernel_level() == kernel_level::plain);
}

void build_mapper_tables(histogram_block cache[], sample_array ycc_colormap,
                         int colors, const sample* clamp, mapper_tables& t) {
  t.cache = cache;
  t.ycc_colormap = ycc_colormap;
  t.colors = colors;
  t.clamp = clamp;
  for (int x = -256; x < 512; x++) {
    const int v = x < 0 ? 0 : x > 255 ? 255 : x;
    t.value[x + 256] = static_cast<sample>(v);
    t.y_block[x + 256] = cache[v >> 2];
    t.cb_offset[x + 256] = static_cast<std::uint16_t>((v >> 3) * 32);
    t.cr_offset[x + 256] = static_cast<std::uint16_t>(v >> 3);
    t.value7[x + 256] = 7 * v + 8;
  }
  for (int c = 0; c < 3; c++) {
    t.color_of_entry[c][0] = 0;
    for (int e = 1; e <= 256; e++)
      t.color_of_entry[c][e] = e <= colors ? ycc_colormap[c][e - 1] : 0;
    for (int e = 0; e <= 256; e++)
      t.color7_of_entry[c][e] = 7 * t.color_of_entry[c][e];
  }
}

void map_row_plain(const mapper_tables& t, const sample* y, const sample* cb,
                   const sample* cr, sample* out, std::int32_t width) {
  for (std::int32_t x = 0; x < width; x++)
    out[x] = static_cast<sample>(cached_entry(t, y[x], cb[x], cr[x]) - 1);
}

template <class Each>
[[gnu::always_inline]] inline void map_row_fast(
    const mapper_tables& t, const sample* __restrict y,
    const sample* __restrict cb, const sample* __restrict cr,
    sample* __restrict out, std::int32_t width, Each each) {
  std::uint16_t* const* __restrict y_block = t.y_block + 256;
  const std::uint16_t* __restrict cb_offset = t.cb_offset + 256;
  const std::uint16_t* __restrict cr_offset = t.cr_offset + 256;
  for (std::int32_t x = 0; x < width; x++) {
    const std::uint16_t* cell =
        y_block[y[x]] + cb_offset[cb[x]] + cr_offset[cr[x]];
    unsigned entry = *cell;
    if (entry == 0) [[unlikely]]
      entry = fill_cell(t, cell, y[x] + 256, cb[x] + 256, cr[x] + 256);
    out[x] = static_cast<sample>(entry - 1);
    each();
  }
}

void map_row(const mapper_tables& t, const sample* y, const sample* cb,
             const sample* cr, sample* out, std::int32_t width) {
  map_row_fast(t, y, cb, cr, out, width, [] {});
}

void map_row_compress(const mapper_tables& t, const sample* y,
                      const sample* cb, const sample* cr, sample* out,
                      std::int32_t width, lzw_compressor& c,
                      const sample* pending) {
  lzw_registers r = lzw_load(c);
  const sample* __restrict in = pending;
  map_row_fast(t, y, cb, cr, out, width, [&] { lzw_step(c, r, *in++); });
  lzw_store(c, r);
}

// The dithering mapper as the algorithm states it, with the error arrays
// laid out as in the one-pass quantizer (three errors per entry) and the
// open shares carried in registers the same way.
void dither_row_plain(const mapper_tables& t, const sample* y, const sample* cb,
                      const sample* cr, sample* out, std::int32_t width,
                      bool reverse, const std::int16_t* cur,
                      std::int16_t* next) {
  const sample* const clamp = t.clamp;
  const sample* map0 = t.ycc_colormap[0];
  const sample* map1 = t.ycc_colormap[1];
  const sample* map2 = t.ycc_colormap[2];
  const std::ptrdiff_t step = reverse ? -1 : 1;
  const std::ptrdiff_t start = reverse ? width - 1 : 0;
  y += start;
  cb += start;
  cr += start;
  out += start;
  std::int16_t* below = next + 3 * width;  // entry width - k
  below[0] = below[1] = below[2] = 0;
  const std::int16_t* above = cur + 3;  // entry k + 1
  int ahead[3] = {}, behind[3] = {}, under[3] = {};
  for (std::int32_t k = 0; k < width; k++) {
    const int v0 = clamp[*y + ((above[0] + ahead[0] + 8) >> 4)];
    const int v1 = clamp[*cb + ((above[1] + ahead[1] + 8) >> 4)];
    const int v2 = clamp[*cr + ((above[2] + ahead[2] + 8) >> 4)];
    const int index = cached_entry(t, v0, v1, v2) - 1;
    *out = static_cast<sample>(index);
    const int err[3] = {v0 - map0[index], v1 - map1[index], v2 - map2[index]};
    for (int c = 0; c < 3; c++) {
      below[c + 3] = static_cast<std::int16_t>(behind[c] + 3 * err[c]);
      behind[c] = under[c] + 5 * err[c];
      under[c] = err[c];
      ahead[c] = 7 * err[c];
    }
    below -= 3;
    above += 3;
    y += step;
    cb += step;
    cr += step;
    out += step;
  }
  for (int c = 0; c < 3; c++) {
    below[c + 3] = static_cast<std::int16_t>(behind[c]);  // entry 1
    below[c] = static_cast<std::int16_t>(under[c]);       // pad entry 0
  }
}

void dither_row(const mapper_tables& t, const sample* y, const sample* cb,
                const sample* cr, sample* out, std::int32_t width, bool reverse,
                const std::int16_t* cur, std::int16_t* next) {
  auto nothing = [] {};
  if (reverse)
    dither_row_fast<true>(t, y, cb, cr, out, width, cur, next, nothing);
  else
    dither_row_fast<false>(t, y, cb, cr, out, width, cur, next, nothing);
}

void dither_row_compress(const mapper_tables& t, const sample* y,
                         const sample* cb, const sample* cr, sample* out,
                         std::int32_t width, bool reverse,
                         const std::int16_t* cur, std::int16_t* next,
                         lzw_compressor& c, const sample* pending) {
  lzw_registers r = lzw_load(c);
  const sample* __restrict in = pending;
  auto compress = [&] { lzw_step(c, r, *in++); };
  if (reverse)
    dither_row_fast<true>(t, y, cb, cr, out, width, cur, next, compress);
  else
    dither_row_fast<false>(t, y, cb, cr, out, width, cur, next, compress);
  lzw_store(c, r);
}

void count_cells_plain(histogram_block hist[], const sample* y,
                       const sample* cb, const sample* cr, std::int32_t width) {
  for (std::int32_t x = 0; x < width; x++) {
    std::uint16_t* cell = cell_at(hist, y[x] >> 2, cb[x] >> 3, cr[x] >> 3);
    if (*cell != 65535) ++*cell;
  }
}

// Saturating increment of one counter; the test is almost always true and
// predicted, which keeps the increments of one cell from waiting for a
// computed value.
inline void count_one(std::uint16_t* cell) {
  if (*cell != 65535) ++*cell;
}

#if UNPIX_SSE2
namespace {

// True when the 64 blocks follow each other in memory, block c0 at cell
// c0 << 10 of block 0.
bool blocks_in_order(histogram_block hist[]) {
  for (int i = 1; i < histogram_blocks; i++)
    if (hist[i] != hist[0] + i * histogram_block_entries) return false;
  return true;
}

}  // namespace
#endif

void count_cells(histogram_block hist[], const sample* __restrict y,
                 const sample* __restrict cb, const sample* __restrict cr,
                 std::int32_t width) {
  std::int32_t x = 0;
#if UNPIX_SSE2
  // The vector loop reaches a cell from block 0 (the prescan's blocks are
  // one allocation); other block lists take the loop below.
  std::uint16_t* const cells = hist[0];
  const std::int32_t vector_end = blocks_in_order(hist) ? width : 0;
  // Cell numbers c0 << 10 | c1 << 5 | c2 of 16 pixels at a time.
  alignas(16) std::uint16_t cell_number[16];
  const __m128i zero = _mm_setzero_si128();
  const __m128i y_mask = _mm_set1_epi16(0xFC);
  const __m128i cb_mask = _mm_set1_epi16(0xF8);
  for (; x + 16 <= vector_end; x += 16) {
    const __m128i vy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x));
    const __m128i vcb =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x));
    const __m128i vcr =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x));
    auto numbers = [&](__m128i y16, __m128i cb16, __m128i cr16) {
      return _mm_or_si128(
          _mm_or_si128(_mm_slli_epi16(_mm_and_si128(y16, y_mask), 8),
                       _mm_slli_epi16(_mm_and_si128(cb16, cb_mask), 2)),
          _mm_srli_epi16(cr16, 3));
    };
    const __m128i lo =
        numbers(_mm_unpacklo_epi8(vy, zero), _mm_unpacklo_epi8(vcb, zero),
                _mm_unpacklo_epi8(vcr, zero));
    const __m128i hi =
        numbers(_mm_unpackhi_epi8(vy, zero), _mm_unpackhi_epi8(vcb, zero),
                _mm_unpackhi_epi8(vcr, zero));
    _mm_store_si128(reinterpret_cast<__m128i*>(cell_number), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(cell_number + 8), hi);
    // All 16 in one cell (a flat area): one addition of 16 instead of 16
    // increments that each wait for the one before. Otherwise one
    // saturating increment per pixel, in pixel order.
    const __m128i first = _mm_shufflelo_epi16(lo, 0);
    const __m128i all = _mm_unpacklo_epi64(first, first);
    if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi16(lo, all),
                                        _mm_cmpeq_epi16(hi, all))) == 0xFFFF) {
      std::uint16_t* const cell = cells + cell_number[0];
      const unsigned v = *cell + 16u;
      *cell = static_cast<std::uint16_t>(v < 65535 ? v : 65535);
      continue;
    }
    for (int j = 0; j < 16; j++) count_one(cells + cell_number[j]);
  }
#endif
  for (; x < width; x++)
    count_one(cell_at(hist, y[x] >> 2, cb[x] >> 3, cr[x] >> 3));
}

int median_cut(histogram_block hist[], color_box boxes[], int desired_colors) {
  boxes[0] = {{0, 0, 0}, {63, 31, 31}, 0};
  shrink_box(hist, boxes[0]);
  int count = 1;
  while (count < desired_colors) {
    color_box* b = 2 * count <= desired_colors ? most_populous(boxes, count)
                                               : largest_box(boxes, count);
    if (b == nullptr) break;
    color_box& added = boxes[count];
    added = *b;
    // The longest axis; ties go to the lower axis.
    int axis = 0;
    for (int a = 1; a < 3; a++)
      if (b->max[a] - b->min[a] > b->max[axis] - b->min[axis]) axis = a;
    const std::int32_t m = (b->min[axis] + b->max[axis]) / 2;
    b->max[axis] = m;
    added.min[axis] = m + 1;
    shrink_box(hist, *b);
    shrink_box(hist, added);
    count++;
  }
  return count;
}

// Cell c on an axis stands for the point scale * c + offset: the middle of
// its 4 (Y) or 8 (Cb, Cr) values.
constexpr int point_scale[3] = {4, 8, 8};
constexpr int point_offset[3] = {2, 4, 4};

void box_color(histogram_block hist[], const color_box& b, sample color[3]) {
  // 64-bit sums: a box may hold far more than 2^32 / 254 pixels.
  std::uint64_t total = 0, sum[3] = {};
  for (int c0 = b.min[0]; c0 <= b.max[0]; c0++)
    for (int c1 = b.min[1]; c1 <= b.max[1]; c1++) {
      const std::uint16_t* cell = cell_at(hist, c0, c1, b.min[2]);
      for (int c2 = b.min[2]; c2 <= b.max[2]; c2++) {
        const std::uint64_t count = *cell++;
        if (count == 0) continue;
        const int at[3] = {c0, c1, c2};
        total += count;
        for (int axis = 0; axis < 3; axis++)
          sum[axis] +=
              count * static_cast<std::uint64_t>(point_scale[axis] * at[axis] +
                                                 point_offset[axis]);
      }
    }
  for (int axis = 0; axis < 3; axis++) {
    if (total == 0)
      // Only an image without pixels leaves the box empty: take the
      // representative point of its middle cell.
      color[axis] = static_cast<sample>(point_scale[axis] *
                                            ((b.min[axis] + b.max[axis]) / 2) +
                                        point_offset[axis]);
    else
      color[axis] = static_cast<sample>((sum[axis] + total / 2) / total);
  }
}

// The constants. An update box spans 8 Y cells of 4 values and 4 Cb and
// 4 Cr cells of 8 values: 32 values on every axis, so update box b starts
// at value 32 b. Its first cell's point is 32 b + 2 on Y (4 c0 + 2 with
// c0 = 8 b) and 32 b + 4 on Cb and Cr (8 c + 4 with c = 4 b); its last
// cell's point lies 7 Y steps of 4 (28) or 3 Cb/Cr steps of 8 (24) higher.
// Distances weigh Y twice: d = (2 (Y - Yi))^2 + (Cb - Cbi)^2 + (Cr - Cri)^2.
// One cell step changes 2 (Y - Yi) by 8 and Cb - Cbi or Cr - Cri by 8, and
// (t + 8)^2 - t^2 = 16 t + 64. For Y, t = 2 (minY - Yi) gives the first
// increment 32 (minY - Yi) + 64; for Cb, t = minCb - Cbi gives
// 16 (minCb - Cbi) + 64 (Cr alike). Each further step adds 16 * 8 = 128
// to the increment.
void fill_update_box(histogram_block cache[], sample_array ycc_colormap,
                     int colors, int c0, int c1, int c2) {
  const int b0 = c0 >> 3, b1 = c1 >> 2, b2 = c2 >> 2;
  const int min0 = 32 * b0 + 2, max0 = min0 + 28;
  const int min1 = 32 * b1 + 4, max1 = min1 + 24;
  const int min2 = 32 * b2 + 4, max2 = min2 + 24;
  const int mid0 = (min0 + max0) >> 1;
  const int mid1 = (min1 + max1) >> 1;
  const int mid2 = (min2 + max2) >> 1;
  const sample* map0 = ycc_colormap[0];
  const sample* map1 = ycc_colormap[1];
  const sample* map2 = ycc_colormap[2];

  // Nearest and farthest squared distance of each entry from the box.
  auto axis = [](int value, int lo, int hi, int mid, int w, std::int32_t& near,
                 std::int32_t& far) {
    int dn = 0, df;
    if (value < lo) {
      dn = w * (value - lo);
      df = w * (value - hi);
    } else if (value > hi) {
      dn = w * (value - hi);
      df = w * (value - lo);
    } else {
      df = value <= mid ? w * (value - hi) : w * (value - lo);
    }
    near += dn * dn;
    far += df * df;
  };
  std::int32_t mindist[max_colors];
  std::int32_t limit = INT32_MAX;
  for (int i = 0; i < colors; i++) {
    std::int32_t near = 0, far = 0;
    axis(map0[i], min0, max0, mid0, 2, near, far);
    axis(map1[i], min1, max1, mid1, 1, near, far);
    axis(map2[i], min2, max2, mid2, 1, near, far);
    mindist[i] = near;
    if (far < limit) limit = far;
  }

  std::int32_t best_dist[8 * 4 * 4];
  int best[8 * 4 * 4];
  for (int k = 0; k < 8 * 4 * 4; k++) {
    best_dist[k] = INT32_MAX;
    best[k] = 0;
  }
  for (int i = 0; i < colors; i++) {
    if (mindist[i] > limit) continue;
    const int d0_ = 2 * (min0 - map0[i]);
    const int d1_ = min1 - map1[i];
    const int d2_ = min2 - map2[i];
    std::int32_t dist0 = d0_ * d0_ + d1_ * d1_ + d2_ * d2_;
    std::int32_t inc0 = 32 * (min0 - map0[i]) + 64;
    int k = 0;
    for (int i0 = 0; i0 < 8; i0++) {
      std::int32_t dist1 = dist0;
      std::int32_t inc1 = 16 * (min1 - map1[i]) + 64;
      for (int i1 = 0; i1 < 4; i1++) {
        std::int32_t dist2 = dist1;
        std::int32_t inc2 = 16 * (min2 - map2[i]) + 64;
        for (int i2 = 0; i2 < 4; i2++, k++) {
          if (dist2 < best_dist[k]) {
            best_dist[k] = dist2;
            best[k] = i;
          }
          dist2 += inc2;
          inc2 += 128;
        }
        dist1 += inc1;
        inc1 += 128;
      }
      dist0 += inc0;
      inc0 += 128;
    }
  }

  int k = 0;
  for (int i0 = 0; i0 < 8; i0++)
    for (int i1 = 0; i1 < 4; i1++) {
      std::uint16_t* cell = cell_at(cache, 8 * b0 + i0, 4 * b1 + i1, 4 * b2);
      for (int i2 = 0; i2 < 4; i2++, k++)
        cell[i2] = static_cast<std::uint16_t>(best[k] + 1);
    }
}
