// Two-pass quantizer: histogram, median cut, representative colours,
// inverse-colormap cache and the plain and dithering second-pass mappers.

#include "quantize/two_pass.h"

#include <cstddef>
#include <cstdint>

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/state.h"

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
};
two_pass_module p;

inline std::uint16_t* cell_at(histogram_block hist[], int c0, int c1, int c2) {
  return hist[c0] + c1 * 32 + c2;
}

// True when some cell of the box with the given bounds is non-zero.
bool any_cell(histogram_block hist[], int c0lo, int c0hi, int c1lo, int c1hi,
              int c2lo, int c2hi) {
  for (int c0 = c0lo; c0 <= c0hi; c0++)
    for (int c1 = c1lo; c1 <= c1hi; c1++) {
      const std::uint16_t* cell = cell_at(hist, c0, c1, c2lo);
      for (int c2 = c2lo; c2 <= c2hi; c2++)
        if (*cell++ != 0) return true;
    }
  return false;
}

// Moves each bound of the box inward to the first plane holding a
// non-empty cell, then counts the non-empty cells inside.
void shrink_box(histogram_block hist[], color_box& b) {
  if (b.c0max > b.c0min)
    for (int c0 = b.c0min; c0 <= b.c0max; c0++)
      if (any_cell(hist, c0, c0, b.c1min, b.c1max, b.c2min, b.c2max)) {
        b.c0min = c0;
        break;
      }
  if (b.c0max > b.c0min)
    for (int c0 = b.c0max; c0 >= b.c0min; c0--)
      if (any_cell(hist, c0, c0, b.c1min, b.c1max, b.c2min, b.c2max)) {
        b.c0max = c0;
        break;
      }
  if (b.c1max > b.c1min)
    for (int c1 = b.c1min; c1 <= b.c1max; c1++)
      if (any_cell(hist, b.c0min, b.c0max, c1, c1, b.c2min, b.c2max)) {
        b.c1min = c1;
        break;
      }
  if (b.c1max > b.c1min)
    for (int c1 = b.c1max; c1 >= b.c1min; c1--)
      if (any_cell(hist, b.c0min, b.c0max, c1, c1, b.c2min, b.c2max)) {
        b.c1max = c1;
        break;
      }
  if (b.c2max > b.c2min)
    for (int c2 = b.c2min; c2 <= b.c2max; c2++)
      if (any_cell(hist, b.c0min, b.c0max, b.c1min, b.c1max, c2, c2)) {
        b.c2min = c2;
        break;
      }
  if (b.c2max > b.c2min)
    for (int c2 = b.c2max; c2 >= b.c2min; c2--)
      if (any_cell(hist, b.c0min, b.c0max, b.c1min, b.c1max, c2, c2)) {
        b.c2max = c2;
        break;
      }
  std::int32_t count = 0;
  for (int c0 = b.c0min; c0 <= b.c0max; c0++)
    for (int c1 = b.c1min; c1 <= b.c1max; c1++) {
      const std::uint16_t* cell = cell_at(hist, c0, c1, b.c2min);
      for (int c2 = b.c2min; c2 <= b.c2max; c2++)
        if (*cell++ != 0) count++;
    }
  b.colorcount = count;
}

// The box with the most non-empty cells among those that are not a single
// cell; the earliest wins among equals. Null when none qualifies.
color_box* most_populous(color_box boxes[], int count) {
  color_box* which = nullptr;
  std::int32_t best = 0;
  for (int i = 0; i < count; i++) {
    const color_box& b = boxes[i];
    const bool single =
        b.c0min == b.c0max && b.c1min == b.c1max && b.c2min == b.c2max;
    if (!single && b.colorcount > best) {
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
    const std::int32_t e0 = 2 * (b.c0max - b.c0min);
    const std::int32_t e1 = 2 * (b.c1max - b.c1min);
    const std::int32_t e2 = 2 * (b.c2max - b.c2min);
    const std::int32_t size = e0 * e0 + e1 * e1 + e2 * e2;
    if (size > best) {
      best = size;
      which = &boxes[i];
    }
  }
  return which;
}

void two_pass_init(decoder_state& st) {
  p = {};
  system_methods& sys = *st.sys_methods;
  if (st.desired_colors < 8)
    fail(st, "Cannot request less than 8 quantized colors");
  if (st.desired_colors > max_colors)
    fail(st, "Cannot request more than %d quantized colors", max_colors);
  p.hist = static_cast<histogram_block*>(
      sys.alloc_small(histogram_blocks * sizeof(histogram_block)));
  for (int i = 0; i < histogram_blocks; i++) {
    p.hist[i] =
        static_cast<histogram_block>(sys.alloc_bulk(histogram_block_bytes));
    zero_fill(p.hist[i], histogram_block_bytes);
  }
  p.ycc_colormap = sys.alloc_small_sarray(st.desired_colors, 3);
  p.colormap =
      sys.alloc_small_sarray(st.desired_colors, st.converted_components);
  st.colormap = p.colormap;
  if (st.do_dither) {
    const std::size_t bytes =
        (static_cast<std::size_t>(st.image_width) + 2) * 3 * 2;
    p.errors_a = static_cast<std::int16_t*>(sys.alloc_bulk(bytes));
    zero_fill(p.errors_a, bytes);
    p.errors_b = static_cast<std::int16_t*>(sys.alloc_bulk(bytes));
  }
  p.odd_row = false;
  st.pass_count += 1;
}

void two_pass_prescan(decoder_state& st, int num_rows, sample_image rows,
                      sample_array) {
  for (int r = 0; r < num_rows; r++)
    count_cells(p.hist, rows[0][r], rows[1][r], rows[2][r], st.image_width);
}

// The cache entry (colour index + 1) of a colour, filling its update box
// when it has not been computed yet.
inline int cached_index(decoder_state& st, histogram_block hist[], int y,
                        int cb, int cr) {
  const std::uint16_t* cell = hist[y >> 2] + (cb >> 3) * 32 + (cr >> 3);
  if (*cell == 0)
    fill_update_box(hist, p.ycc_colormap, st.colormap_size, y >> 2, cb >> 3,
                    cr >> 3);
  return *cell - 1;
}

void map_plain(decoder_state& st, int num_rows, sample_image rows,
               sample_array output) {
  histogram_block* const hist = p.hist;
  const std::int32_t width = st.image_width;
  for (int r = 0; r < num_rows; r++) {
    const sample* __restrict y = rows[0][r];
    const sample* __restrict cb = rows[1][r];
    const sample* __restrict cr = rows[2][r];
    sample* __restrict out = output[r];
    for (std::int32_t x = 0; x < width; x++)
      out[x] = static_cast<sample>(cached_index(st, hist, y[x], cb[x], cr[x]));
  }
  sample_array image[1] = {output};
  st.stage_methods->write_pixel_rows(st, num_rows, image);
}

// Floyd-Steinberg dithering in YCbCr, serpentine, with the error arrays
// laid out as in the one-pass quantizer (three errors per entry) and the
// open shares carried in registers the same way.
void map_dither(decoder_state& st, int num_rows, sample_image rows,
                sample_array output) {
  histogram_block* const hist = p.hist;
  const std::int32_t width = st.image_width;
  const sample* const clamp = st.clamp_table;
  const sample* __restrict map0 = p.ycc_colormap[0];
  const sample* __restrict map1 = p.ycc_colormap[1];
  const sample* __restrict map2 = p.ycc_colormap[2];
  for (int r = 0; r < num_rows; r++) {
    const bool reverse = p.odd_row;
    p.odd_row = !p.odd_row;
    const std::int16_t* __restrict cur = reverse ? p.errors_b : p.errors_a;
    std::int16_t* __restrict next = reverse ? p.errors_a : p.errors_b;
    const std::ptrdiff_t step = reverse ? -1 : 1;
    const std::ptrdiff_t start = reverse ? width - 1 : 0;
    const sample* __restrict y = rows[0][r] + start;
    const sample* __restrict cb = rows[1][r] + start;
    const sample* __restrict cr = rows[2][r] + start;
    sample* __restrict out = output[r] + start;
    std::int16_t* __restrict below = next + 3 * width;  // entry width - k
    below[0] = below[1] = below[2] = 0;
    const std::int16_t* __restrict above = cur + 3;  // entry k + 1
    int ahead[3] = {}, behind[3] = {}, under[3] = {};
    for (std::int32_t k = 0; k < width; k++) {
      const int v0 = clamp[*y + ((above[0] + ahead[0] + 8) >> 4)];
      const int v1 = clamp[*cb + ((above[1] + ahead[1] + 8) >> 4)];
      const int v2 = clamp[*cr + ((above[2] + ahead[2] + 8) >> 4)];
      const int index = cached_index(st, hist, v0, v1, v2);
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
  sample_array image[1] = {output};
  st.stage_methods->write_pixel_rows(st, num_rows, image);
}

void two_pass_second_pass(decoder_state& st, row_source* source) {
  system_methods& sys = *st.sys_methods;
  const int desired = st.desired_colors;
  color_box* boxes = static_cast<color_box*>(
      sys.alloc_small(static_cast<std::size_t>(desired) * sizeof(color_box)));
  const int count = median_cut(p.hist, boxes, desired);
  for (int i = 0; i < count; i++) {
    sample color[3];
    box_color(p.hist, boxes[i], color);
    for (int c = 0; c < 3; c++) p.ycc_colormap[c][i] = color[c];
  }
  st.colormap_size = count;
  sample_array in_view[3] = {p.ycc_colormap, p.ycc_colormap + 1,
                             p.ycc_colormap + 2};
  sample_array out_view[4] = {};
  for (int c = 0; c < st.converted_components && c < 4; c++)
    out_view[c] = p.colormap + c;
  st.stage_methods->convert_colors(st, 1, count, in_view, out_view);
  trace(st, 1, "Selected %d colors for quantization", count);
  sys.free_small(boxes);

  st.colormap = p.colormap;
  st.colormap_size = count;
  st.stage_methods->receive_colormap(st, count, p.colormap);

  for (int i = 0; i < histogram_blocks; i++)
    zero_fill(p.hist[i], histogram_block_bytes);
  source(st, st.do_dither ? map_dither : map_plain);
}

void two_pass_rows(decoder_state& st, int, sample_image, sample_array) {
  fail(st, "Should not get here!");
}

}  // namespace

void count_cells(histogram_block hist[], const sample* __restrict y,
                 const sample* __restrict cb, const sample* __restrict cr,
                 std::int32_t width) {
  for (std::int32_t x = 0; x < width; x++) {
    std::uint16_t* cell = hist[y[x] >> 2] + (cb[x] >> 3) * 32 + (cr[x] >> 3);
    *cell = static_cast<std::uint16_t>(*cell + (*cell != 65535));
  }
}

int median_cut(histogram_block hist[], color_box boxes[], int desired_colors) {
  boxes[0] = {0, 63, 0, 31, 0, 31, 0};
  shrink_box(hist, boxes[0]);
  int count = 1;
  while (count < desired_colors) {
    color_box* b = 2 * count <= desired_colors ? most_populous(boxes, count)
                                               : largest_box(boxes, count);
    if (b == nullptr) break;
    color_box& added = boxes[count];
    added = *b;
    const int e0 = b->c0max - b->c0min;
    const int e1 = b->c1max - b->c1min;
    const int e2 = b->c2max - b->c2min;
    if (e0 >= e1 && e0 >= e2) {
      const int m = (b->c0min + b->c0max) / 2;
      b->c0max = m;
      added.c0min = m + 1;
    } else if (e1 >= e2) {
      const int m = (b->c1min + b->c1max) / 2;
      b->c1max = m;
      added.c1min = m + 1;
    } else {
      const int m = (b->c2min + b->c2max) / 2;
      b->c2max = m;
      added.c2min = m + 1;
    }
    shrink_box(hist, *b);
    shrink_box(hist, added);
    count++;
  }
  return count;
}

void box_color(histogram_block hist[], const color_box& b, sample color[3]) {
  // 64-bit sums: a box may hold far more than 2^32 / 254 pixels.
  std::uint64_t total = 0, sum0 = 0, sum1 = 0, sum2 = 0;
  for (int c0 = b.c0min; c0 <= b.c0max; c0++)
    for (int c1 = b.c1min; c1 <= b.c1max; c1++) {
      const std::uint16_t* cell = cell_at(hist, c0, c1, b.c2min);
      for (int c2 = b.c2min; c2 <= b.c2max; c2++) {
        const std::uint64_t count = *cell++;
        if (count == 0) continue;
        total += count;
        sum0 += count * static_cast<std::uint64_t>(4 * c0 + 2);
        sum1 += count * static_cast<std::uint64_t>(8 * c1 + 4);
        sum2 += count * static_cast<std::uint64_t>(8 * c2 + 4);
      }
    }
  if (total == 0) {
    // Only an image without pixels leaves the box empty: take the
    // representative point of its middle cell.
    color[0] = static_cast<sample>(4 * ((b.c0min + b.c0max) / 2) + 2);
    color[1] = static_cast<sample>(8 * ((b.c1min + b.c1max) / 2) + 4);
    color[2] = static_cast<sample>(8 * ((b.c2min + b.c2max) / 2) + 4);
    return;
  }
  color[0] = static_cast<sample>((sum0 + total / 2) / total);
  color[1] = static_cast<sample>((sum1 + total / 2) / total);
  color[2] = static_cast<sample>((sum2 + total / 2) / total);
}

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

void select_two_pass_quantizer(decoder_state& st) {
  if (!st.do_two_pass) return;
  decoder_methods& m = *st.stage_methods;
  m.init_quantizer = two_pass_init;
  m.prescan_rows = two_pass_prescan;
  m.quantize_second_pass = two_pass_second_pass;
  m.term_quantizer = do_nothing;
  m.quantize_rows = two_pass_rows;
}
