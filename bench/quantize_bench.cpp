// The quantizers' per-pixel routines, fast against plain, on a synthetic
// photo-like image made once and kept in memory (smooth gradients in
// YCbCr with a little noise, 1024 x 64): the prescan histogram, the plain
// and dithering two-pass mappers with a 256-colour median-cut colormap and
// a warm cache, and the one-pass quantizer (-q 256 -1, with dithering at
// the plain and the SSE2 level, and without) on the same samples taken as
// RGB, and the dithering second pass with its GIF compression in two loops
// (map, then compress) and in one (DitherCompress), and the same for the
// one-pass quantizer with and without dithering (OnePassDitherCompress,
// OnePassMapCompress).
// Reports megapixels per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/level_cases.h"
#include "quantize/one_pass.h"
#include "quantize/two_pass.h"
#include "tests/support/stage_harness.h"
#include "writers/lzw.h"

namespace {

constexpr int bench_width = 1024;
constexpr int bench_height = 64;

struct bench_image {
  std::vector<sample> planes[3];
  const sample* row(int c, int r) const {
    return planes[c].data() + static_cast<std::size_t>(r) * bench_width;
  }
};

const bench_image& image() {
  static bench_image im;
  if (!im.planes[0].empty()) return im;
  std::uint32_t seed = 12345;
  for (int c = 0; c < 3; c++) im.planes[c].resize(bench_width * bench_height);
  for (int r = 0; r < bench_height; r++)
    for (int x = 0; x < bench_width; x++) {
      seed = seed * 1103515245 + 12345;
      const int noise = static_cast<int>((seed >> 16) % 9) - 4;
      const int v[3] = {40 + (x * 170) / bench_width + r + noise,
                        128 + (x % 200) / 4 - r / 2 + noise / 2,
                        100 + (r * 2) + ((x / 64) % 5) * 6 - noise / 2};
      for (int c = 0; c < 3; c++)
        im.planes[c][static_cast<std::size_t>(r) * bench_width + x] =
            static_cast<sample>(v[c] < 0     ? 0
                                : v[c] > 255 ? 255
                                             : v[c]);
    }
  return im;
}

using cells = histogram_cells;

// The second pass's state: colormap chosen from the image, warm cache.
struct second_pass {
  cells hist;
  std::vector<sample> colormap[3];
  sample_row rows[3];
  mapper_tables tables;
  std::vector<std::int16_t> errors_a, errors_b;
  std::vector<sample> out = std::vector<sample>(bench_width);
  second_pass() {
    const bench_image& im = image();
    for (int r = 0; r < bench_height; r++)
      count_cells_plain(hist.blocks, im.row(0, r), im.row(1, r), im.row(2, r),
                        bench_width);
    std::vector<color_box> boxes(256);
    const int count = median_cut(hist.blocks, boxes.data(), 256);
    for (int c = 0; c < 3; c++) colormap[c].resize(256);
    for (int i = 0; i < count; i++) {
      sample color[3];
      box_color(hist.blocks, boxes[i], color);
      for (int c = 0; c < 3; c++) colormap[c][i] = color[c];
    }
    for (int c = 0; c < 3; c++) rows[c] = colormap[c].data();
    for (auto& cell : hist.cells) cell = 0;
    build_mapper_tables(hist.blocks, rows, count, clamp_table(), tables);
    errors_a.assign(3 * (bench_width + 2), 0);
    errors_b.assign(3 * (bench_width + 2), 0);
    dither_image(false);  // warms the cache
  }
  void dither_image(bool plain) {
    const bench_image& im = image();
    for (int r = 0; r < bench_height; r++) {
      const bool reverse = r % 2;
      auto* row = plain ? dither_row_plain : dither_row;
      row(tables, im.row(0, r), im.row(1, r), im.row(2, r), out.data(),
          bench_width, reverse, reverse ? errors_b.data() : errors_a.data(),
          reverse ? errors_a.data() : errors_b.data());
    }
  }
};

void count_pixels(benchmark::State& state) {
  state.counters["MP/s"] =
      benchmark::Counter(1e-6 * bench_width * bench_height *
                             static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

template <bool plain>
void BM_Prescan(benchmark::State& state) {
  const bench_image& im = image();
  cells hist;
  for (auto _ : state) {
    // Cleared each time, as one image is counted from zero: counters that
    // stay at 65535 would be skipped without a store.
    std::fill(hist.cells.begin(), hist.cells.end(), std::uint16_t{0});
    for (int r = 0; r < bench_height; r++)
      (plain ? count_cells_plain : count_cells)(
          hist.blocks, im.row(0, r), im.row(1, r), im.row(2, r), bench_width);
    benchmark::ClobberMemory();
  }
  count_pixels(state);
}

template <bool plain>
void BM_TwoPassDither(benchmark::State& state) {
  static second_pass sp;
  for (auto _ : state) {
    sp.dither_image(plain);
    benchmark::DoNotOptimize(sp.out.data());
    benchmark::ClobberMemory();
  }
  count_pixels(state);
}

template <bool plain>
void BM_TwoPassMap(benchmark::State& state) {
  static second_pass sp;
  const bench_image& im = image();
  for (auto _ : state) {
    for (int r = 0; r < bench_height; r++)
      (plain ? map_row_plain : map_row)(sp.tables, im.row(0, r), im.row(1, r),
                                        im.row(2, r), sp.out.data(),
                                        bench_width);
    benchmark::DoNotOptimize(sp.out.data());
    benchmark::ClobberMemory();
  }
  count_pixels(state);
}

// The whole bench image as the one-pass quantizer's input rows, and an
// index image for its output.
struct one_pass_rows {
  std::vector<sample_row> rows[3];
  sample_array input[3];
  std::vector<sample> out;
  std::vector<sample_row> out_rows;

  explicit one_pass_rows(const bench_image& im)
      : out(static_cast<std::size_t>(bench_width) * bench_height) {
    for (int c = 0; c < 3; c++) {
      for (int r = 0; r < bench_height; r++)
        rows[c].push_back(const_cast<sample*>(im.row(c, r)));
      input[c] = rows[c].data();
    }
    for (int r = 0; r < bench_height; r++)
      out_rows.push_back(out.data() +
                         static_cast<std::size_t>(r) * bench_width);
  }
};

// -q 256 -1 with and without -D: the one-pass quantizer over the whole
// image, the samples taken as RGB (the colour conversion copies them).
template <bool dither>
void one_pass_bench(benchmark::State& state, kernel_level level) {
  const bench_image& im = image();
  test_records rec;
  set_up_one_pass(rec, 3, 256, dither, bench_width);
  {
    kernel_level_cap_scope cap(level);
    select_one_pass_quantizer(rec.st);
  }
  rec.methods.init_quantizer(rec.st);
  one_pass_rows io(im);
  for (auto _ : state) {
    rec.methods.quantize_rows(rec.st, bench_height, io.input,
                              io.out_rows.data());
    benchmark::DoNotOptimize(io.out.data());
    benchmark::ClobberMemory();
  }
  count_pixels(state);
}

// The default job's second pass with its GIF compression: dithering each
// row and then compressing it (the plain path, two loops), against the
// mapper that compresses the row before while it maps the next (one loop).
void discard(void*, const std::uint8_t*, std::size_t) {}

template <bool fused>
void BM_DitherCompress(benchmark::State& state) {
  static second_pass sp;
  const bench_image& im = image();
  std::vector<std::uint32_t> table(lzw_table_slots);
  auto lzw = std::make_unique<lzw_compressor>();
  std::vector<sample> rows[2] = {std::vector<sample>(bench_width),
                                 std::vector<sample>(bench_width)};
  for (auto _ : state) {
    lzw_start(*lzw, table.data(), 9, discard, nullptr);
    for (int r = 0; r < bench_height; r++) {
      const bool reverse = r % 2;
      sample* out = rows[r & 1].data();
      const std::int16_t* cur =
          reverse ? sp.errors_b.data() : sp.errors_a.data();
      std::int16_t* next = reverse ? sp.errors_a.data() : sp.errors_b.data();
      if (fused && r > 1) {
        dither_row_compress(sp.tables, im.row(0, r), im.row(1, r),
                            im.row(2, r), out, bench_width, reverse, cur, next,
                            *lzw, rows[(r - 1) & 1].data());
      } else {
        dither_row(sp.tables, im.row(0, r), im.row(1, r), im.row(2, r), out,
                   bench_width, reverse, cur, next);
        if (fused && r == 1) lzw_compress(*lzw, rows[0].data(), bench_width);
        if (!fused) lzw_compress(*lzw, out, bench_width);
      }
    }
    if (fused) lzw_compress(*lzw, rows[(bench_height - 1) & 1].data(),
                            bench_width);
    lzw_finish(*lzw);
    benchmark::ClobberMemory();
  }
  count_pixels(state);
}

// The one-pass quantizer (-q 256 -1, with or without -D) with a GIF
// compressor that keeps running across iterations: the rows mapped, then
// compressed (two loops: the compressor not handed over), or compressed by
// the quantizer in its loops (one loop: handed over through
// index_compressor).
lzw_compressor* bench_compressor = nullptr;

template <bool dither, bool fused>
void BM_OnePassCompress(benchmark::State& state) {
  const bench_image& im = image();
  std::vector<std::uint32_t> table(lzw_table_slots);
  auto lzw = std::make_unique<lzw_compressor>();
  lzw_start(*lzw, table.data(), 9, discard, nullptr);
  bench_compressor = lzw.get();
  test_records rec;
  set_up_one_pass(rec, 3, 256, dither, bench_width);
  rec.st.image_height = 1 << 30;  // never the last row
  if (fused)
    rec.methods.index_compressor = [](decoder_state&) {
      return bench_compressor;
    };
  select_one_pass_quantizer(rec.st);
  rec.methods.init_quantizer(rec.st);
  one_pass_rows io(im);
  for (auto _ : state) {
    rec.methods.quantize_rows(rec.st, bench_height, io.input,
                              io.out_rows.data());
    if (!fused)
      for (int r = 0; r < bench_height; r++)
        lzw_compress(*lzw, io.out_rows[r], bench_width);
    benchmark::ClobberMemory();
  }
  count_pixels(state);
}

BENCHMARK(BM_OnePassCompress<true, false>)
    ->Name("OnePassDitherCompress/two_loops");
BENCHMARK(BM_OnePassCompress<true, true>)
    ->Name("OnePassDitherCompress/one_loop");
BENCHMARK(BM_OnePassCompress<false, false>)
    ->Name("OnePassMapCompress/two_loops");
BENCHMARK(BM_OnePassCompress<false, true>)->Name("OnePassMapCompress/one_loop");
BENCHMARK(BM_DitherCompress<false>)->Name("DitherCompress/two_loops");
BENCHMARK(BM_DitherCompress<true>)->Name("DitherCompress/one_loop");
BENCHMARK(BM_Prescan<true>)->Name("Prescan/plain");
BENCHMARK(BM_Prescan<false>)->Name("Prescan");
BENCHMARK(BM_TwoPassDither<true>)->Name("TwoPassDither/plain");
BENCHMARK(BM_TwoPassDither<false>)->Name("TwoPassDither");
BENCHMARK(BM_TwoPassMap<true>)->Name("TwoPassMap/plain");
BENCHMARK(BM_TwoPassMap<false>)->Name("TwoPassMap");

[[maybe_unused]] const bool registered = [] {
  register_level_cases("OnePassDither",
                       {kernel_level::plain, kernel_level::sse2},
                       one_pass_bench<true>);
  register_level_cases("OnePassMap", {kernel_level::plain},
                       one_pass_bench<false>);
  return true;
}();

}  // namespace
