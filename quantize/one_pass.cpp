// One-pass quantizer: grid colormap, colour index table, and the general,
// three-component and dithering row quantizers. The dithering quantizer
// has a table-driven fast form (with SSE2 in two of its three row passes)
// and a plain twin that give the same bytes; the fast forms (the
// dithering and both without dithering) put their rows into the GIF
// writer's compressor themselves when it hands it over. The selector
// installs the plain twins at the plain kernel level (decoder/vector.h),
// the fast forms above it.

#include "quantize/one_pass.h"

#include <cstddef>
#include <cstdint>

#include "decoder/errors.h"
#include "decoder/lzw_stream.h"
#include "decoder/selectors.h"
#include "decoder/state.h"
#include "decoder/vector.h"

#if UNPIX_SSE2
#include <immintrin.h>
#endif

namespace {

constexpr int max_components = 4;
constexpr std::int32_t max_colors = 256;

struct one_pass_module {
  int nc = 0;  // converted components
  std::int32_t n[max_components] = {};
  sample_array colormap = nullptr;       // nc rows x colormap_size
  sample_array color_index = nullptr;    // nc rows x 256
  sample_array workspace = nullptr;      // nc rows x image_width
  sample_array grid_of_value = nullptr;  // dithering: grid value v selects
  // Dithering: per component the two error arrays of image_width + 2
  // entries, in units of 1/16.
  std::int16_t* errors_a[max_components] = {};
  std::int16_t* errors_b[max_components] = {};
  bool odd_row = false;  // the next row is scanned right to left
  // Fast dithering with the GIF writer: its compressor (asked for by the
  // first row), the row quantized last and not yet compressed (it goes into
  // the compressor in the loop of the next row's chains) and the rows of
  // the image still to come.
  bool compressor_asked = false;
  lzw_compressor* lzw = nullptr;
  const sample* pending = nullptr;
  std::int32_t rows_left = 0;
  // Fast dithering: for a corrected value x from -256 to 511 (entry
  // x + 256) of component c, the error err of its clamped value against
  // the grid value it selects and what it adds to the colour index, packed
  // (packed_entry); per component a row of cells (image_width) and a row
  // of negated errors by pixel position (image_width + 2, zero at the ends).
  std::uint32_t packed_of[max_components][768];
  // packed_of[c], read by the chains as a pointer held in a register.
  const std::uint32_t* packed_rows[max_components] = {};
  std::uint32_t* cells[max_components] = {};
  std::int16_t* negated_errors[max_components] = {};
};
one_pass_module q;

// Largest integer whose nc-th power is at most m, counting up from 2.
std::int32_t integer_root(std::int32_t m, int nc) {
  std::int32_t i = 1;
  for (;;) {
    std::int64_t power = 1;
    for (int c = 0; c < nc; c++) power *= i + 1;
    if (power > m) return i;
    i++;
  }
}

// Grid value of position j of n (n >= 2).
int grid_value(int j, int maxj) { return (j * 255 + maxj / 2) / maxj; }

// Builds the colormap rows and the colour index table from q.n.
void build_tables(decoder_state& st, std::int32_t colormap_size) {
  system_methods& sys = *st.sys_methods;
  q.colormap = sys.alloc_small_sarray(colormap_size, q.nc);
  q.color_index = sys.alloc_small_sarray(256, q.nc);
  std::int32_t stride = colormap_size;
  for (int c = 0; c < q.nc; c++) {
    const int n = q.n[c];
    const int maxj = n - 1;
    stride /= n;
    sample* row = q.colormap[c];
    for (int j = 0; j < n; j++) {
      const sample value = static_cast<sample>(grid_value(j, maxj));
      for (std::int32_t start = j * stride; start < colormap_size;
           start += stride * n)
        for (std::int32_t k = 0; k < stride; k++) row[start + k] = value;
    }
    sample* index = q.color_index[c];
    int j = 0;
    for (int v = 0; v < 256; v++) {
      while (v > ((2 * j + 1) * 255 + maxj) / (2 * maxj)) j++;
      index[v] = static_cast<sample>(j * stride);
    }
  }
}

// Converts input row r into the workspace (component c in row c).
inline void convert_row(decoder_state& st, sample_image input, int r) {
  sample_array in_view[max_components];
  sample_array out_view[max_components];
  for (int k = 0; k < st.component_count; k++) in_view[k] = input[k] + r;
  for (int c = 0; c < q.nc; c++) out_view[c] = q.workspace + c;
  st.stage_methods->convert_colors(st, 1, st.image_width, in_view, out_view);
}

// The GIF writer's running compressor, asked for once, at the first row
// (null when the writer hands none over).
lzw_compressor* asked_compressor(decoder_state& st) {
  if (!q.compressor_asked) {
    q.compressor_asked = true;
    q.lzw = st.stage_methods->index_compressor(st);
    q.rows_left = st.image_height;
  }
  return q.lzw;
}

// Writes out[x] = index_of(x) for the row; with a compressor, each index
// goes into it in the same loop (the look-ups are independent of one
// another and fill the cycles the compressor's chain leaves idle). The
// image's first row is compressed after it is mapped: its first byte only
// starts the string.
template <class IndexOf>
[[gnu::always_inline]] inline void index_row(sample* __restrict out,
                                             std::int32_t width,
                                             lzw_compressor* lzw,
                                             IndexOf index_of) {
  if (lzw == nullptr || lzw->first_byte) {
    for (std::int32_t x = 0; x < width; x++) out[x] = index_of(x);
    if (lzw != nullptr)
      lzw_stream_compress(*lzw, out, static_cast<std::size_t>(width));
    return;
  }
  lzw_registers r = lzw_load(*lzw);
  for (std::int32_t x = 0; x < width; x++) {
    const sample v = index_of(x);
    out[x] = v;
    lzw_step(*lzw, r, v);
  }
  lzw_store(*lzw, r);
}

// Any component count without dithering: the sum of the components'
// colour index entries, the last component's pass in index_row. The
// compressing form (quantize_general) asks the GIF writer for its
// compressor; its plain twin (quantize_general_plain) leaves the rows to
// write_pixel_rows.
template <bool compressing>
void quantize_general_rows(decoder_state& st, int num_rows, sample_image input,
                           sample_array output) {
  const std::int32_t width = st.image_width;
  const int nc = q.nc;
  lzw_compressor* const lzw = compressing ? asked_compressor(st) : nullptr;
  for (int r = 0; r < num_rows; r++) {
    convert_row(st, input, r);
    sample* __restrict out = output[r];
    for (int c = 0; c < nc - 1; c++) {
      const sample* __restrict in = q.workspace[c];
      const sample* __restrict index = q.color_index[c];
      if (c == 0)
        for (std::int32_t x = 0; x < width; x++) out[x] = index[in[x]];
      else
        for (std::int32_t x = 0; x < width; x++)
          out[x] = static_cast<sample>(out[x] + index[in[x]]);
    }
    const sample* __restrict in = q.workspace[nc - 1];
    const sample* __restrict index = q.color_index[nc - 1];
    if (nc == 1)
      index_row(out, width, lzw, [&](std::int32_t x) { return index[in[x]]; });
    else
      index_row(out, width, lzw, [&](std::int32_t x) {
        return static_cast<sample>(out[x] + index[in[x]]);
      });
  }
}

// Three components without dithering, by the colour index tables; the
// compressing form (quantize_three) and its plain twin
// (quantize_three_plain) as for quantize_general. Compressing in the
// loop that maps, against mapping the row and then compressing it in the
// GIF writer: it saves 2 to 5.4 % of -q 256 -1 -D on four photos, 10 % on
// phone-samsung-smg930f-01 (task-clock minimums of paired runs). (Comparing
// 16 pixels at a time against the steps of the tables with SSE2 gained
// under 2 % of the look-ups and nothing measurable of a whole -q 256 -1 -D
// run, doc/HACKING.md.)
template <bool compressing>
void quantize_three_rows(decoder_state& st, int num_rows, sample_image input,
                         sample_array output) {
  const std::int32_t width = st.image_width;
  const sample* __restrict index0 = q.color_index[0];
  const sample* __restrict index1 = q.color_index[1];
  const sample* __restrict index2 = q.color_index[2];
  lzw_compressor* const lzw = compressing ? asked_compressor(st) : nullptr;
  for (int r = 0; r < num_rows; r++) {
    convert_row(st, input, r);
    const sample* __restrict in0 = q.workspace[0];
    const sample* __restrict in1 = q.workspace[1];
    const sample* __restrict in2 = q.workspace[2];
    index_row(output[r], width, lzw, [&](std::int32_t x) {
      return static_cast<sample>(index0[in0[x]] + index1[in1[x]] +
                                 index2[in2[x]]);
    });
  }
}

// Floyd-Steinberg dithering, serpentine. The next-row array is written
// from its high end, so that it holds its errors in the scan order of the
// row that reads it: step k of the following (reversed) row reads entry
// k + 1, which the pixel directly above wrote as entry width - k.
// Entries 0 and width + 1 take the spill at the two ends of a row.
// The shares still open are carried in registers: the 7/16 for the next
// pixel, and the partial sums of the two next-row entries that later
// pixels add to, so each entry is stored once, when it is complete. The
// error is v minus the grid value that v selects for this component,
// which is the colormap entry of the output byte for this component.
// The components do not interact, so all NC of them advance together
// (independent chains) and the output byte is their sum.
template <int NC>
void quantize_dither_plain(decoder_state& st, int num_rows, sample_image input,
                           sample_array output) {
  const std::int32_t width = st.image_width;
  const sample* const clamp = st.clamp_table;
  for (int r = 0; r < num_rows; r++) {
    convert_row(st, input, r);
    const bool reverse = q.odd_row;
    const std::ptrdiff_t step = reverse ? -1 : 1;
    const std::ptrdiff_t start = reverse ? width - 1 : 0;
    const std::int16_t* __restrict cur[NC];
    std::int16_t* __restrict below[NC];  // entry width - k
    const sample* __restrict index[NC];
    const sample* __restrict grid[NC];
    const sample* __restrict in[NC];
    int ahead[NC], behind[NC], under[NC];
    for (int c = 0; c < NC; c++) {
      cur[c] = (reverse ? q.errors_b[c] : q.errors_a[c]) + 1;  // entry k + 1
      std::int16_t* next = reverse ? q.errors_a[c] : q.errors_b[c];
      next[width] = 0;
      below[c] = next + width;
      index[c] = q.color_index[c];
      grid[c] = q.grid_of_value[c];
      in[c] = q.workspace[c] + start;
      ahead[c] = 0;   // 7/16 share for entry k + 1 of this row
      behind[c] = 0;  // open sum of entry width - k + 1 (the pad at k 0)
      under[c] = 0;   // open sum of entry width - k (cleared above)
    }
    sample* __restrict out = output[r] + start;
    for (std::int32_t k = 0; k < width; k++) {
      int pixel = 0;
      for (int c = 0; c < NC; c++) {
        const int e_in = (cur[c][k] + ahead[c] + 8) >> 4;
        const int v = clamp[in[c][0] + e_in];
        pixel += index[c][v];
        const int err = v - grid[c][v];
        below[c][1] = static_cast<std::int16_t>(behind[c] + 3 * err);
        behind[c] = under[c] + 5 * err;
        under[c] = err;
        ahead[c] = 7 * err;
        below[c]--;
        in[c] += step;
      }
      *out = static_cast<sample>(pixel);
      out += step;
    }
    for (int c = 0; c < NC; c++) {
      below[c][1] = static_cast<std::int16_t>(behind[c]);  // entry 1
      below[c][0] = static_cast<std::int16_t>(under[c]);   // pad entry 0
    }
    q.odd_row = !q.odd_row;
  }
}

// The fast dithering, measured against the plain twin (doc/HACKING.md,
// "Measured gains"): 2.3 to 2.8 times as fast; it saves 23 to 28 % of -q 256
// -1. (AVX2 forms of passes 1 and 3 gained 3 to 6 % of the dithering and 1 to 2
// % of -q 256 -1, under the bar, so the passes have an SSE2 form only.)
//
// The fast dithering keeps its errors per pixel position rather than in
// scan order, and splits each row in three passes so that the serial part,
// the chain that carries the 7/16 share from pixel to pixel, is one add,
// one shift and one table look-up per component with nothing else to do:
//
// 1. start_cells: for every pixel x, cell[x] = V << 16 with
//    V = 16 p + 4096 + below(x), where below(x) is what the row above
//    spread onto x (5/16 from straight above, 1/16 from the pixel behind
//    it in that row's scan direction, 3/16 from the one ahead).
// 2. The chain, in scan order: t = cell[x] + entry of the pixel before;
//    entry = packed_of[c][t >> 20]; cell[x] = entry. The entry's top half
//    is 7 err + 8, so t >> 20 is p + 256 + ((below + 7 err' + 8) >> 4), the
//    corrected value plus 256, and the table folds in the clamp, the grid
//    choice and the error. Its low half is -err in the high byte and what
//    the value adds to the colour index in the low byte.
// 3. finish_cells: the output byte is the sum of the index bytes, and each
//    component's -err goes to its row of negated errors (pixel x at entry
//    x + 1, entries 0 and width + 1 stay zero for the two image edges),
//    which start_cells of the next row reads.
//
// Bounds: |err| <= 128 (two grid values: 0..128 and -126..0), so below and
// the share are at most 9 x 128 and 7 x 128 + 8, the corrected value lies
// within p - 128 .. p + 128 and the index within 128..639 of the 768
// entries; V + 7 err + 8 stays between 2048 and 10240, so t is positive
// and the low half never carries into the top. -err fits a signed byte.
constexpr std::uint32_t cell_bias = 4096;  // 256 x 16: index = value + 256
constexpr std::uint32_t first_share = 8u << 16;  // 7 x 0 + 8, no error yet

// Entry of packed_of for error err and index part index.
std::uint32_t packed_entry(int err, int index) {
  return (static_cast<std::uint32_t>(7 * err + 8) << 16) +
         (static_cast<std::uint32_t>(-err & 0xFF) << 8) +
         static_cast<std::uint32_t>(index);
}

// Pass 1 for one component. left and right weigh the errors of the pixels
// left and right of x in the row above (1 and 3 when that row ran left to
// right, 3 and 1 otherwise); neg holds that row's negated errors.
void start_cells(std::uint32_t* __restrict cell,
                 const std::int16_t* __restrict neg,
                 const sample* __restrict in, std::int32_t width, int left,
                 int right) {
  std::int32_t x = 0;
#if UNPIX_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128i w_left = _mm_set1_epi16(static_cast<short>(-left));
  const __m128i w_right = _mm_set1_epi16(static_cast<short>(-right));
  const __m128i w_above = _mm_set1_epi16(-5);
  const __m128i bias = _mm_set1_epi16(static_cast<short>(cell_bias));
  for (; x + 8 <= width; x += 8) {
    const __m128i p = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + x)), zero);
    const __m128i l =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(neg + x));
    const __m128i m =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(neg + x + 1));
    const __m128i r =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(neg + x + 2));
    const __m128i below = _mm_add_epi16(
        _mm_add_epi16(_mm_mullo_epi16(l, w_left), _mm_mullo_epi16(m, w_above)),
        _mm_mullo_epi16(r, w_right));
    const __m128i v =
        _mm_add_epi16(_mm_add_epi16(_mm_slli_epi16(p, 4), bias), below);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + x),
                     _mm_unpacklo_epi16(zero, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(cell + x + 4),
                     _mm_unpackhi_epi16(zero, v));
  }
#endif
  for (; x < width; x++) {
    const int below = -(left * neg[x] + 5 * neg[x + 1] + right * neg[x + 2]);
    cell[x] = static_cast<std::uint32_t>(16 * in[x] +
                                         static_cast<int>(cell_bias) + below)
              << 16;
  }
}

// Pass 3: index bytes summed into out, negated errors into neg[c] + 1.
template <int NC>
void finish_cells(std::uint32_t* const* cells, std::int16_t* const* negs,
                  sample* __restrict out, std::int32_t width) {
  std::int32_t x = 0;
#if UNPIX_SSE2
  const __m128i low_byte = _mm_set1_epi16(0xFF);
  for (; x + 8 <= width; x += 8) {
    __m128i sum = _mm_setzero_si128();
    for (int c = 0; c < NC; c++) {
      const __m128i a =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells[c] + x));
      const __m128i b =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells[c] + x + 4));
      // The low halves, sign-extended and packed: -err x 256 + index.
      const __m128i low =
          _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                          _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(negs[c] + x + 1),
                       _mm_srai_epi16(low, 8));
      sum = _mm_add_epi16(sum, _mm_and_si128(low, low_byte));
    }
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x),
                     _mm_packus_epi16(sum, sum));
  }
#endif
  for (; x < width; x++) {
    int pixel = 0;
    for (int c = 0; c < NC; c++) {
      const std::uint32_t cell = cells[c][x];
      pixel += static_cast<int>(cell & 0xFF);
      negs[c][x + 1] = static_cast<std::int16_t>(
          static_cast<std::int16_t>(cell & 0xFFFF) >> 8);
    }
    out[x] = static_cast<sample>(pixel);
  }
}

// Pass 2: the NC chains side by side, in scan order; each() runs once per
// pixel in the same loop (the compressing form puts one byte of the row
// before into the GIF writer's compressor there).
template <int NC, bool reverse, class Each>
[[gnu::always_inline]] inline void run_chains(std::uint32_t* const* cells,
                                              std::int32_t width, Each each) {
  std::uint32_t* __restrict cell[NC];
  // One base for the tables of every component: two registers fewer beside
  // the compressor's in the compressing loop, which saves 1.4 to 2.5 % of
  // -q 256 -1 (four photos, task-clock minimums of paired runs).
  const std::uint32_t(*__restrict packed)[768] = q.packed_of;
  std::uint32_t share[NC];
  for (int c = 0; c < NC; c++) {
    cell[c] = cells[c];
    share[c] = first_share;
  }
  auto step = [&](std::ptrdiff_t x) {
    for (int c = 0; c < NC; c++) {
      const std::uint32_t t = cell[c][x] + share[c];
      share[c] = packed[c][t >> 20];
      cell[c][x] = share[c];
    }
  };
  if (reverse)
    for (std::ptrdiff_t x = width - 1; x >= 0; x--) {
      step(x);
      each();
    }
  else
    for (std::ptrdiff_t x = 0; x < width; x++) {
      step(x);
      each();
    }
}

// The chains of one row; with a compressor and a pending row, the pending
// row is compressed in the same loop (it is read before finish_cells
// writes the next output row, which may be the same row). Measured against
// the chains followed by the GIF writer's compressor: it saves 1.5 to 5.5 %
// of -q 256 -1 (task-clock minimums of paired runs on three photos).
template <int NC, bool reverse>
void run_row_chains(std::uint32_t* const* cells, std::int32_t width) {
  if (q.lzw == nullptr || q.pending == nullptr) {
    run_chains<NC, reverse>(cells, width, [] {});
    return;
  }
  lzw_compressor& c = *q.lzw;
  if (c.first_byte) {
    lzw_stream_compress(c, q.pending, static_cast<std::size_t>(width));
    run_chains<NC, reverse>(cells, width, [] {});
    return;
  }
  lzw_registers r = lzw_load(c);
  const sample* __restrict in = q.pending;
  run_chains<NC, reverse>(cells, width, [&] { lzw_step(c, r, *in++); });
  lzw_store(c, r);
}

// The same dithering as quantize_dither_plain, in the three passes above;
// the chains of the NC components run side by side in one loop, passes 1
// and 3 use SSE2 where the build has it.
template <int NC>
void quantize_dither(decoder_state& st, int num_rows, sample_image input,
                     sample_array output) {
  const std::int32_t width = st.image_width;
  std::uint32_t* const* cells = q.cells;
  std::int16_t* const* negs = q.negated_errors;
  asked_compressor(st);
  for (int r = 0; r < num_rows; r++) {
    convert_row(st, input, r);
    const bool reverse = q.odd_row;
    // The row above ran the other way.
    for (int c = 0; c < NC; c++)
      start_cells(cells[c], negs[c], q.workspace[c], width, reverse ? 1 : 3,
                  reverse ? 3 : 1);
    if (reverse)
      run_row_chains<NC, true>(cells, width);
    else
      run_row_chains<NC, false>(cells, width);
    finish_cells<NC>(cells, negs, output[r], width);
    q.odd_row = !q.odd_row;
    if (q.lzw != nullptr) {
      q.pending = output[r];
      if (q.rows_left > 0 && --q.rows_left == 0) {
        lzw_stream_compress(*q.lzw, output[r], static_cast<std::size_t>(width));
        q.pending = nullptr;
      }
    }
  }
}

void one_pass_init(decoder_state& st) {
  q = {};
  system_methods& sys = *st.sys_methods;
  if (st.component_count > max_components ||
      st.converted_components > max_components)
    fail(st, "Cannot quantize more than %d color components", max_components);
  if (st.desired_colors > max_colors)
    fail(st, "Cannot request more than %d quantized colors", max_colors);
  q.nc = st.converted_components;
  const bool rgb_rule = st.output_colorspace == colorspace_rgb && q.nc == 3;
  const std::int32_t size =
      choose_grid_counts(st.desired_colors, q.nc, rgb_rule, q.n);
  if (size == 0) fail(st, "Cannot quantize to fewer than %d colors", 1 << q.nc);
  if (q.nc == 3)
    trace(st, 1, "Quantizing to %d = %d*%d*%d colors", size, q.n[0], q.n[1],
          q.n[2]);
  else
    trace(st, 1, "Quantizing to %d colors", size);
  build_tables(st, size);

  st.colormap = q.colormap;
  st.colormap_size = size;
  st.stage_methods->receive_colormap(st, size, q.colormap);

  q.workspace = sys.alloc_small_sarray(st.image_width, q.nc);
  if (st.do_dither) {
    q.grid_of_value = sys.alloc_small_sarray(256, q.nc);
    for (int c = 0; c < q.nc; c++) {
      // Colormap row c depends only on component c's grid position.
      for (int v = 0; v < 256; v++)
        q.grid_of_value[c][v] = q.colormap[c][q.color_index[c][v]];
      for (int x = -256; x < 512; x++) {
        const int v = x < 0 ? 0 : x > 255 ? 255 : x;
        const int err = v - q.grid_of_value[c][v];
        q.packed_of[c][x + 256] = packed_entry(err, q.color_index[c][v]);
      }
      q.packed_rows[c] = q.packed_of[c];
    }
    const std::size_t bytes =
        (static_cast<std::size_t>(st.image_width) + 2) * 2;
    for (int c = 0; c < q.nc; c++) {
      q.errors_a[c] = static_cast<std::int16_t*>(sys.alloc_bulk(bytes));
      zero_fill(q.errors_a[c], bytes);
      q.errors_b[c] = static_cast<std::int16_t*>(sys.alloc_bulk(bytes));
      q.cells[c] = static_cast<std::uint32_t*>(
          sys.alloc_bulk(static_cast<std::size_t>(st.image_width) * 4));
      q.negated_errors[c] = static_cast<std::int16_t*>(sys.alloc_bulk(bytes));
      zero_fill(q.negated_errors[c], bytes);
    }
  }
  q.odd_row = false;
}

void one_pass_prescan(decoder_state& st, int, sample_image, sample_array) {
  fail(st, "Should not get here!");
}

void one_pass_second_pass(decoder_state& st, row_source*) {
  fail(st, "Should not get here!");
}

}  // namespace

std::int32_t choose_grid_counts(std::int32_t desired_colors, int nc,
                                bool rgb_rule, std::int32_t n[]) {
  const std::int32_t m = desired_colors;
  const std::int32_t iroot = integer_root(m, nc);
  if (iroot < 2) return 0;
  std::int32_t total = 1;
  if (rgb_rule) {
    if (m == 256) {
      n[0] = 8;
      n[1] = 8;
      n[2] = 4;
      return 256;
    }
    if (m < 12) {
      n[0] = 2, n[1] = 2, n[2] = 2;
    } else if (m < 18) {
      n[0] = 2, n[1] = 3, n[2] = 2;
    } else if (m < 24) {
      n[0] = 3, n[1] = 3, n[2] = 2;
    } else if (m < 27) {
      n[0] = 3, n[1] = 4, n[2] = 2;
    } else if (m < 36) {
      n[0] = 3, n[1] = 3, n[2] = 3;
    } else {
      n[0] = (iroot * 266) >> 8;
      n[1] = (iroot * 355) >> 8;
      n[2] = (iroot * 177) >> 8;
    }
    total = n[0] * n[1] * n[2];
    bool changed = true;
    while (changed) {
      changed = false;
      for (int c = 2; c >= 0; c--) {
        const std::int32_t grown = total / n[c] * (n[c] + 1);
        if (grown <= m) {
          n[c]++;
          total = grown;
          changed = true;
        }
      }
    }
    return total;
  }
  for (int c = 0; c < nc; c++) {
    n[c] = iroot;
    total *= iroot;
  }
  for (int c = 0; c < nc; c++) {
    const std::int32_t grown = total / n[c] * (n[c] + 1);
    if (grown > m) break;
    n[c]++;
    total = grown;
  }
  return total;
}

namespace {

// Without dithering: the forms that compress in their loop and their plain
// twins (the same rows, through write_pixel_rows).
constexpr quantize_routine* quantize_three = quantize_three_rows<true>;
constexpr quantize_routine* quantize_three_plain = quantize_three_rows<false>;
constexpr quantize_routine* quantize_general = quantize_general_rows<true>;
constexpr quantize_routine* quantize_general_plain =
    quantize_general_rows<false>;

// The dithering quantizers by component count; more than 4 components are
// refused by init_quantizer.
constexpr quantize_routine* dither_by_count[] = {
    quantize_dither<1>, quantize_dither<1>, quantize_dither<2>,
    quantize_dither<3>, quantize_dither<4>};
constexpr quantize_routine* dither_plain_by_count[] = {
    quantize_dither_plain<1>, quantize_dither_plain<1>,
    quantize_dither_plain<2>, quantize_dither_plain<3>,
    quantize_dither_plain<4>};

}  // namespace

void select_one_pass_quantizer(decoder_state& st) {
  if (st.do_two_pass) return;
  const kernel_level level = image_kernel_level();
  decoder_methods& m = *st.stage_methods;
  m.init_quantizer = one_pass_init;
  if (st.do_dither) {
    const int nc = st.converted_components;
    const int which = nc >= 1 && nc <= 4 ? nc : 0;
    m.quantize_rows = level == kernel_level::plain
                          ? dither_plain_by_count[which]
                          : dither_by_count[which];
  } else if (st.converted_components == 3) {
    m.quantize_rows =
        level == kernel_level::plain ? quantize_three_plain : quantize_three;
  } else {
    m.quantize_rows = level == kernel_level::plain ? quantize_general_plain
                                                   : quantize_general;
  }
  m.prescan_rows = one_pass_prescan;
  m.quantize_second_pass = one_pass_second_pass;
  m.term_quantizer = do_nothing;
}
