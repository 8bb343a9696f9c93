// The pixel kernels one at a time, vector routine against plain routine,
// on data made once and kept in memory: the inverse DCT with its sample
// store on blocks of three kinds (photo-like, DC only, dense), and the
// YCbCr-to-RGB conversion and the two triangle upsamplers on rows of
// random samples. Reports blocks or megapixels per second (of output).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/vector.h"
#include "pipeline/color.h"
#include "pipeline/upsample.h"
#include "tests/support/stage_harness.h"
#include "transform/idct.h"

namespace {

constexpr int block_count = 4096;  // 256 KB of coefficients

enum class blocks_kind { photo, dc_only, dense };

// Photo-like blocks: about one in three is DC only, the others have
// coefficients falling off with the frequency, as after quantization.
const std::vector<coef>& bench_blocks(blocks_kind kind) {
  static std::vector<coef> made[3];
  std::vector<coef>& b = made[static_cast<int>(kind)];
  if (!b.empty()) return b;
  b.assign(64 * block_count, 0);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any(-2048, 2047), pick(0, 9);
  for (int n = 0; n < block_count; n++) {
    coef* blk = &b[64 * static_cast<std::size_t>(n)];
    blk[0] = static_cast<coef>(any(rng));
    if (kind == blocks_kind::dc_only) continue;
    if (kind == blocks_kind::photo && pick(rng) < 3) continue;
    for (int i = 1; i < 64; i++) {
      const int f = i / 8 + i % 8;
      if (kind == blocks_kind::dense)
        blk[i] = static_cast<coef>(any(rng));
      else if (f < 5 && pick(rng) < 4)
        blk[i] = static_cast<coef>(any(rng) >> (2 + f));
    }
  }
  return b;
}

using to_samples_routine = void(const coef*, sample_row*, std::int32_t,
                                const sample*);

template <to_samples_routine* to_samples, bool avx2>
void BM_InverseDctToSamples(benchmark::State& state) {
  if (avx2 && !cpu_has_avx2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  const auto kind = static_cast<blocks_kind>(state.range(0));
  const std::vector<coef>& blocks = bench_blocks(kind);
  const sample* clamp = clamp_table();
  // One row of blocks 8 rows high, like one block row of a wide image.
  std::vector<sample> out(8 * 8 * static_cast<std::size_t>(block_count));
  sample_row rows[8];
  for (int i = 0; i < 8; i++) rows[i] = &out[8 * block_count * i];
  for (auto _ : state) {
    for (int n = 0; n < block_count; n++) {
      const coef* blk = &blocks[64 * static_cast<std::size_t>(n)];
      to_samples(blk, rows, 8 * n, clamp);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(block_count) * state.iterations(),
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_InverseDctToSamples<inverse_dct_to_samples_plain, false>)
    ->Name("InverseDctToSamples/plain")
    ->ArgName("photo_dc_dense")
    ->DenseRange(0, 2);
BENCHMARK(BM_InverseDctToSamples<inverse_dct_to_samples, false>)
    ->Name("InverseDctToSamples/vector")
    ->ArgName("photo_dc_dense")
    ->DenseRange(0, 2);
BENCHMARK(BM_InverseDctToSamples<inverse_dct_to_samples_avx2, true>)
    ->Name("InverseDctToSamples/avx2")
    ->ArgName("photo_dc_dense")
    ->DenseRange(0, 2);

// The same blocks through the row routines, one call for the whole row.
template <idct_row_routine* row_to_samples, bool avx2>
void BM_InverseDctRowToSamples(benchmark::State& state) {
  if (avx2 && !cpu_has_avx2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  const auto kind = static_cast<blocks_kind>(state.range(0));
  const auto* blocks =
      reinterpret_cast<const coef_block*>(bench_blocks(kind).data());
  const sample* clamp = clamp_table();
  std::vector<sample> out(8 * 8 * static_cast<std::size_t>(block_count));
  sample_row rows[8];
  for (int i = 0; i < 8; i++) rows[i] = &out[8 * block_count * i];
  for (auto _ : state) {
    row_to_samples(blocks, block_count, rows, clamp);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(block_count) * state.iterations(),
                         benchmark::Counter::kIsRate);
}

BENCHMARK(BM_InverseDctRowToSamples<inverse_dct_row_to_samples, false>)
    ->Name("InverseDctRowToSamples/vector")
    ->ArgName("photo_dc_dense")
    ->DenseRange(0, 2);
BENCHMARK(BM_InverseDctRowToSamples<inverse_dct_row_to_samples_avx2, true>)
    ->Name("InverseDctRowToSamples/avx2")
    ->ArgName("photo_dc_dense")
    ->DenseRange(0, 2);

// 16 rows 4000 samples wide, converted again and again.
template <void select(decoder_state&)>
void BM_YccRgbConvert(benchmark::State& state) {
  constexpr int cols = 4000, rows = 16;
  test_records rec;
  set_up_ycc_rgb(rec);
  decoder_state& st = rec.st;
  select(st);
  rec.methods.init_color_converter(st);
  std::vector<sample> planes(6 * rows * cols);
  std::mt19937 rng(3);
  for (sample& v : planes) v = static_cast<sample>(rng());
  sample_row row_ptrs[6][rows];
  sample_array arrays[6];
  for (int c = 0; c < 6; c++) {
    for (int r = 0; r < rows; r++)
      row_ptrs[c][r] = &planes[(static_cast<std::size_t>(c) * rows + r) * cols];
    arrays[c] = row_ptrs[c];
  }
  for (auto _ : state) {
    rec.methods.convert_colors(st, rows, cols, arrays, arrays + 3);
    benchmark::DoNotOptimize(planes.data());
    benchmark::ClobberMemory();
  }
  state.counters["MP/s"] = benchmark::Counter(
      cols * rows * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_YccRgbConvert<select_plain_color_converter>)
    ->Name("YccRgbConvert/plain");
BENCHMARK(BM_YccRgbConvert<select_sse2_color_converter>)
    ->Name("YccRgbConvert/vector");
// AVX2 where the processor has it.
BENCHMARK(BM_YccRgbConvert<select_color_converter>)
    ->Name("YccRgbConvert/selected");

// Four-component rows to RGB or grey, as BM_YccRgbConvert.
template <void select(decoder_state&), std::int32_t source,
          std::int32_t output>
void BM_FourComponentConvert(benchmark::State& state) {
  constexpr int cols = 4000, rows = 16;
  test_records rec;
  set_up_ycc_rgb(rec);
  decoder_state& st = rec.st;
  st.source_colorspace = source;
  st.component_count = 4;
  st.output_colorspace = output;
  select(st);
  rec.methods.init_color_converter(st);
  std::vector<sample> planes(7 * rows * cols);
  std::mt19937 rng(3);
  for (sample& v : planes) v = static_cast<sample>(rng());
  sample_row row_ptrs[7][rows];
  sample_array arrays[7];
  for (int c = 0; c < 7; c++) {
    for (int r = 0; r < rows; r++)
      row_ptrs[c][r] = &planes[(static_cast<std::size_t>(c) * rows + r) * cols];
    arrays[c] = row_ptrs[c];
  }
  for (auto _ : state) {
    rec.methods.convert_colors(st, rows, cols, arrays, arrays + 4);
    benchmark::DoNotOptimize(planes.data());
    benchmark::ClobberMemory();
  }
  state.counters["MP/s"] = benchmark::Counter(
      cols * rows * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FourComponentConvert<select_plain_color_converter,
                                  colorspace_four_component, colorspace_rgb>)
    ->Name("CmykRgbConvert/plain");
BENCHMARK(BM_FourComponentConvert<select_color_converter,
                                  colorspace_four_component, colorspace_rgb>)
    ->Name("CmykRgbConvert/selected");
BENCHMARK(BM_FourComponentConvert<select_plain_color_converter,
                                  colorspace_four_component,
                                  colorspace_grayscale>)
    ->Name("CmykGrayConvert/plain");
BENCHMARK(BM_FourComponentConvert<select_color_converter,
                                  colorspace_four_component,
                                  colorspace_grayscale>)
    ->Name("CmykGrayConvert/selected");
BENCHMARK(BM_FourComponentConvert<select_plain_color_converter,
                                  colorspace_ycck, colorspace_rgb>)
    ->Name("YcckRgbConvert/plain");
BENCHMARK(BM_FourComponentConvert<select_color_converter, colorspace_ycck,
                                  colorspace_rgb>)
    ->Name("YcckRgbConvert/selected");

// One unit of 2 rows, 2000 samples wide (a 4000-sample output row), with
// its neighbour rows; state.range(0) picks double width or double both.
// form: 0 plain, 1 SSE2, 2 AVX2.
template <int form>
void BM_Upsample(benchmark::State& state) {
  constexpr int in_cols = 2000, out_cols = 4000, v = 2;
  if (form == 2 && !cpu_has_avx2()) {
    state.SkipWithError("no AVX2");
    return;
  }
  const bool both = state.range(0) != 0;
  upsample_routine* const forms[2][3] = {
      {upsample_double_width_plain, upsample_double_width,
       upsample_double_width_avx2},
      {upsample_double_both_plain, upsample_double_both,
       upsample_double_both_avx2}};
  upsample_routine* routine = forms[both][form];
  std::vector<sample> in(3 * v * in_cols), out(2 * v * out_cols);
  std::mt19937 rng(9);
  for (sample& x : in) x = static_cast<sample>(rng());
  sample_row in_rows[3 * v], out_rows[2 * v];
  for (int r = 0; r < 3 * v; r++) in_rows[r] = &in[r * in_cols];
  for (int r = 0; r < 2 * v; r++) out_rows[r] = &out[r * out_cols];
  decoder_state st{};
  for (auto _ : state) {
    routine(st, 0, in_cols, v, out_cols, both ? 2 * v : v, in_rows, in_rows + v,
            in_rows + 2 * v, out_rows);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["MP/s"] = benchmark::Counter(
      out_cols * (both ? 2.0 * v : v) * state.iterations() / 1e6,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Upsample<0>)
    ->Name("Upsample/plain")
    ->ArgName("width_both")
    ->DenseRange(0, 1);
BENCHMARK(BM_Upsample<1>)
    ->Name("Upsample/vector")
    ->ArgName("width_both")
    ->DenseRange(0, 1);
BENCHMARK(BM_Upsample<2>)
    ->Name("Upsample/avx2")
    ->ArgName("width_both")
    ->DenseRange(0, 1);

}  // namespace
