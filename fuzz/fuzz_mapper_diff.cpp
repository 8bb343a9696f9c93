// Differential fuzz target for the quantizers' fast routines: on an image,
// colormap and colour count taken from the input bytes it runs the fast
// and the plain twin of the prescan histogram, the plain and dithering
// two-pass mappers (serpentine rows) and the one-pass quantizer with and
// without dithering (the dithering in its best and in its SSE2 form), and
// aborts when they differ in any index row, error array or histogram cell.
// It also runs the two-pass dithering mapper that compresses the row
// before in the loop that maps the next against the plain mapper followed
// by the plain LZW compressor, and the one-pass quantizer (dithered and
// not) with the GIF writer at every level against the plain level, and
// aborts when the compressed bytes or files differ.
//
// Input: byte 0 colour count of the two-pass colormap (1..256), bytes 1-2
// width (1..512), byte 3 rows (1..8, low three bits), one-pass components
// (1..4, bits 4-5) and the strip height of the one-pass GIF runs (1..4,
// bits 6-7), byte 4 one-pass colour count; then the colormap (3 bytes per
// colour) and the Y, Cb, Cr planes, the bytes repeated when they run out.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoder/errors.h"
#include "fuzz/fuzz_common.h"
#include "quantize/one_pass.h"
#include "quantize/two_pass.h"
#include "tests/support/kernel_levels.h"
#include "tests/support/lzw_twins.h"
#include "tests/support/one_pass_gif.h"
#include "tests/support/stage_harness.h"

namespace {

using cells = histogram_cells;

[[noreturn]] void differ(const char* what, int row) {
  std::fprintf(stderr, "fast and plain differ: %s, row %d\n", what, row);
  std::abort();
}

// The one-pass quantizer over the planes as nc components.
std::vector<sample> one_pass(const std::vector<sample>* planes, int width,
                             int height, int nc, int colors, bool dither,
                             kernel_level level) {
  std::vector<sample> out(static_cast<std::size_t>(width) * height, 0xEE);
  test_records rec;
  set_up_one_pass(rec, nc, colors, dither, width);
  {
    kernel_level_cap_scope cap(level);
    select_one_pass_quantizer(rec.st);
  }
  std::vector<sample_row> rows[4], out_rows;
  for (int c = 0; c < nc; c++)
    for (int r = 0; r < height; r++)
      rows[c].push_back(const_cast<sample*>(planes[c % 3].data()) +
                        static_cast<std::size_t>(r) * width);
  for (int r = 0; r < height; r++)
    out_rows.push_back(out.data() + static_cast<std::size_t>(r) * width);
  sample_array input[4] = {};
  for (int c = 0; c < nc; c++) input[c] = rows[c].data();
  try {
    rec.methods.init_quantizer(rec.st);
    // Rows in two calls, so that the row parity carries across calls.
    const int first = height / 2;
    rec.methods.quantize_rows(rec.st, first, input, out_rows.data());
    sample_array rest[4] = {};
    for (int c = 0; c < nc; c++) rest[c] = input[c] + first;
    rec.methods.quantize_rows(rec.st, height - first, rest,
                              out_rows.data() + first);
  } catch (const fatal_exit&) {
    out.assign(1, 0);  // too few colours for nc components: both refuse
  }
  return out;
}

// The image through the plain two-pass dithering mapper and the plain
// compressor, and through the mapper that compresses as it maps (each row goes into
// the compressor while the next one is mapped; the first and the last row
// alone), each with its own cache; the compressed bytes must agree.
void compare_compressing(const std::vector<sample>* planes, int width,
                         int height, sample_array ycc, int colors) {
  using lzw_twins::bytes;
  static mapper_tables fast, plain;
  static lzw_twins::compressors lzw;
  cells fast_cache, plain_cache;
  build_mapper_tables(fast_cache.blocks, ycc, colors, clamp_table(), fast);
  build_mapper_tables(plain_cache.blocks, ycc, colors, clamp_table(), plain);
  const std::size_t entries = 3 * (static_cast<std::size_t>(width) + 2);
  std::vector<std::int16_t> fast_err[2] = {
      std::vector<std::int16_t>(entries, 0),
      std::vector<std::int16_t>(entries, 0)};
  std::vector<std::int16_t> plain_err[2] = {fast_err[0], fast_err[1]};
  std::vector<sample> fast_rows[2] = {std::vector<sample>(width),
                                      std::vector<sample>(width)};
  std::vector<sample> plain_row(width);
  bytes fast_out, plain_out;
  // Every index is below the colour count.
  const int code_size = colors <= 4 ? 2 : colors <= 16 ? 4 : 8;
  lzw_start(*lzw.fast, lzw.table.data(), code_size + 1, lzw_twins::append,
            &fast_out);
  lzw_start_plain(*lzw.plain, code_size + 1, lzw_twins::append, &plain_out);
  const std::size_t n = static_cast<std::size_t>(width);
  for (int r = 0; r < height; r++) {
    const sample* y = planes[0].data() + r * n;
    const sample* cb = planes[1].data() + r * n;
    const sample* cr = planes[2].data() + r * n;
    const bool reverse = r % 2;
    const int a = reverse ? 1 : 0;
    sample* out = fast_rows[r & 1].data();
    const sample* pending = fast_rows[(r + 1) & 1].data();
    if (r < 2) {
      dither_row(fast, y, cb, cr, out, width, reverse, fast_err[a].data(),
                 fast_err[1 - a].data());
      if (r == 1) lzw_compress(*lzw.fast, pending, n);
    } else {
      dither_row_compress(fast, y, cb, cr, out, width, reverse,
                          fast_err[a].data(), fast_err[1 - a].data(),
                          *lzw.fast, pending);
    }
    dither_row_plain(plain, y, cb, cr, plain_row.data(), width, reverse,
                     plain_err[a].data(), plain_err[1 - a].data());
    if (plain_row != fast_rows[r & 1])
      differ("compressing mapper's indexes", r);
    lzw_compress_plain(*lzw.plain, plain_row.data(), n);
  }
  lzw_compress(*lzw.fast, fast_rows[(height - 1) & 1].data(), n);
  lzw_finish(*lzw.fast);
  lzw_finish_plain(*lzw.plain);
  if (fast_out != plain_out) differ("compressed rows", -1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 6) return 0;
  fuzz::quiet_messages();
  const int colors = 1 + data[0];
  const int width = 1 + (((data[1] << 8) | data[2]) % 512);
  const int height = 1 + (data[3] & 7);
  const int nc = 1 + ((data[3] >> 4) & 3);
  const int one_pass_colors = 2 + data[4] % 255;
  std::size_t at = 5;
  auto next_byte = [&]() {
    const std::uint8_t b = data[at];
    at = at + 1 < size ? at + 1 : 5;
    return static_cast<sample>(b);
  };
  std::vector<sample> map[3];
  for (int i = 0; i < colors; i++)
    for (int c = 0; c < 3; c++) map[c].push_back(next_byte());
  std::vector<sample> planes[3];
  for (auto& plane : planes)
    for (int i = 0; i < width * height; i++) plane.push_back(next_byte());
  auto row = [&](int c, int r) {
    return planes[c].data() + static_cast<std::size_t>(r) * width;
  };

  cells fast_hist, plain_hist;
  for (int r = 0; r < height; r++) {
    count_cells(fast_hist.blocks, row(0, r), row(1, r), row(2, r), width);
    count_cells_plain(plain_hist.blocks, row(0, r), row(1, r), row(2, r),
                      width);
  }
  if (fast_hist.cells != plain_hist.cells) differ("histogram", -1);

  // Both twins share one cache, which each row's first runner fills (fast
  // first on even rows, plain first on odd ones): filling an update box
  // costs far more than mapping, and a twin that fills the wrong box reads
  // an empty cell and gives another index than the other twin.
  sample_row ycc[3] = {map[0].data(), map[1].data(), map[2].data()};
  static mapper_tables fast, plain;
  for (bool dither : {false, true}) {
    cells cache;
    build_mapper_tables(cache.blocks, ycc, colors, clamp_table(), fast);
    build_mapper_tables(cache.blocks, ycc, colors, clamp_table(), plain);
    const std::size_t entries = 3 * (static_cast<std::size_t>(width) + 2);
    std::vector<std::int16_t> fast_a(entries, 0), fast_b(entries, 0x2B2B);
    std::vector<std::int16_t> plain_a = fast_a, plain_b = fast_b;
    std::vector<sample> fast_out(width), plain_out(width);
    for (int r = 0; r < height; r++) {
      const bool reverse = r % 2;
      for (int turn = 0; turn < 2; turn++) {
        if ((turn == 0) == reverse) {
          if (dither)
            dither_row_plain(plain, row(0, r), row(1, r), row(2, r),
                             plain_out.data(), width, reverse,
                             reverse ? plain_b.data() : plain_a.data(),
                             reverse ? plain_a.data() : plain_b.data());
          else
            map_row_plain(plain, row(0, r), row(1, r), row(2, r),
                          plain_out.data(), width);
        } else {
          if (dither)
            dither_row(fast, row(0, r), row(1, r), row(2, r), fast_out.data(),
                       width, reverse, reverse ? fast_b.data() : fast_a.data(),
                       reverse ? fast_a.data() : fast_b.data());
          else
            map_row(fast, row(0, r), row(1, r), row(2, r), fast_out.data(),
                    width);
        }
      }
      if (fast_a != plain_a || fast_b != plain_b) differ("error arrays", r);
      if (fast_out != plain_out)
        differ(dither ? "dithered indexes" : "indexes", r);
    }
  }

  compare_compressing(planes, width, height, ycc, colors);

  for (bool dither : {false, true}) {
    const std::vector<sample> plain_one_pass =
        one_pass(planes, width, height, nc, one_pass_colors, dither,
                 kernel_level::plain);
    for (kernel_level level : fast_kernel_levels_here())
      if (one_pass(planes, width, height, nc, one_pass_colors, dither, level) !=
          plain_one_pass)
        differ(dither ? "one-pass dithered indexes" : "one-pass indexes",
               static_cast<int>(level));
  }

  // GIF holds grey or RGB: one component or three.
  const int gif_nc = nc >= 3 ? 3 : 1;
  const int strip = 1 + (data[3] >> 6);
  for (bool dither : {false, true}) {
    const auto plain_gif =
        one_pass_gif(kernel_level::plain, dither, gif_nc, one_pass_colors,
                     width, height, strip, planes);
    for (kernel_level level : fast_kernel_levels_here())
      if (one_pass_gif(level, dither, gif_nc, one_pass_colors, width, height,
                       strip, planes) != plain_gif)
        differ(dither ? "one-pass dithered GIF" : "one-pass GIF",
               static_cast<int>(level));
  }
  return 0;
}
