// The pixel kernels one at a time, each form against its plain twin (cases
// named after the kernel level: plain, sse2, avx2; a level the processor
// lacks is skipped), on data made once and kept in memory: the inverse DCT
// with its sample store on blocks of three kinds (photo-like, DC only,
// dense), also as the coefficient store keeps them, and the YCbCr-to-RGB
// conversion and the two triangle upsamplers on rows of random samples. Reports
// blocks or megapixels per second (of output).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/level_cases.h"
#include "decoder/coefficients.h"
#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "pipeline/color.h"
#include "pipeline/upsample.h"
#include "tests/support/kernel_levels.h"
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

void inverse_dct_to_samples_bench(benchmark::State& state, kernel_level level) {
  idct_block_routine* to_samples = inverse_dct_to_samples(level);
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

// The same blocks through the row routines, one call for the whole row.
void inverse_dct_row_to_samples_bench(benchmark::State& state,
                                      kernel_level level) {
  idct_row_routine* row_to_samples = inverse_dct_row_to_samples(level);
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

// The same blocks as the coefficient store keeps them (zigzag order, with a
// table of ones, so that they dequantize to the blocks above), through the
// store's row routines.
void inverse_dct_store_row_bench(benchmark::State& state, kernel_level level) {
  idct_zigzag_row_routine* row_to_samples =
      inverse_dct_zigzag_row_to_samples(level);
  const auto kind = static_cast<blocks_kind>(state.range(0));
  const std::vector<coef>& natural = bench_blocks(kind);
  std::vector<coef_block> blocks(block_count);
  for (int n = 0; n < block_count; n++)
    for (int k = 0; k < 64; k++)
      blocks[static_cast<std::size_t>(n)][k] =
          natural[64 * static_cast<std::size_t>(n) +
                  static_cast<std::size_t>(zigzag.natural[k])];
  quant_table ones;
  for (auto& e : ones.entry) e = 1;
  const sample* clamp = clamp_table();
  std::vector<sample> out(8 * 8 * static_cast<std::size_t>(block_count));
  sample_row rows[8];
  for (int i = 0; i < 8; i++) rows[i] = &out[8 * block_count * i];
  for (auto _ : state) {
    row_to_samples(blocks.data(), block_count, rows, clamp, ones);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(block_count) * state.iterations(),
                         benchmark::Counter::kIsRate);
}

// 16 rows 4000 samples wide of a colour space with its component count,
// converted to the output colour space again and again.
template <std::int32_t source, int components, std::int32_t output>
void convert_bench(benchmark::State& state, kernel_level level) {
  constexpr int cols = 4000, rows = 16, planes_in_out = components + 3;
  test_records rec;
  set_up_ycc_rgb(rec);
  decoder_state& st = rec.st;
  st.source_colorspace = source;
  st.component_count = components;
  st.output_colorspace = output;
  select_at(level, select_color_converter, st);
  rec.methods.init_color_converter(st);
  std::vector<sample> planes(planes_in_out * rows * cols);
  std::mt19937 rng(3);
  for (sample& v : planes) v = static_cast<sample>(rng());
  sample_row row_ptrs[planes_in_out][rows];
  sample_array arrays[planes_in_out];
  for (int c = 0; c < planes_in_out; c++) {
    for (int r = 0; r < rows; r++)
      row_ptrs[c][r] = &planes[(static_cast<std::size_t>(c) * rows + r) * cols];
    arrays[c] = row_ptrs[c];
  }
  for (auto _ : state) {
    rec.methods.convert_colors(st, rows, cols, arrays, arrays + components);
    benchmark::DoNotOptimize(planes.data());
    benchmark::ClobberMemory();
  }
  state.counters["MP/s"] = benchmark::Counter(
      cols * rows * static_cast<double>(state.iterations()) / 1e6,
      benchmark::Counter::kIsRate);
}

// One unit of 2 rows, 2000 samples wide (a 4000-sample output row), with
// its neighbour rows; state.range(0) picks double width (one form, run at
// plain) or double both.
void upsample_bench(benchmark::State& state, kernel_level level) {
  constexpr int in_cols = 2000, out_cols = 4000, v = 2;
  const bool both = state.range(0) != 0;
  upsample_routine* routine =
      both ? upsample_double_both(level) : upsample_double_width;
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

[[maybe_unused]] const bool registered = [] {
  register_level_cases("InverseDctToSamples", all_kernel_levels,
                       inverse_dct_to_samples_bench)
      .ArgName("photo_dc_dense")
      .DenseRange(0, 2);
  register_level_cases("InverseDctRowToSamples", all_kernel_levels,
                       inverse_dct_row_to_samples_bench)
      .ArgName("photo_dc_dense")
      .DenseRange(0, 2);
  register_level_cases("InverseDctStoreRowToSamples", all_kernel_levels,
                       inverse_dct_store_row_bench)
      .ArgName("photo_dc_dense")
      .DenseRange(0, 2);
  register_level_cases("YccRgbConvert", all_kernel_levels,
                       convert_bench<colorspace_ycbcr, 3, colorspace_rgb>);
  // The CMYK conversions have a plain form only; YCCK goes through the
  // YCbCr conversion of the level first.
  register_level_cases(
      "CmykRgbConvert", {kernel_level::plain},
      convert_bench<colorspace_four_component, 4, colorspace_rgb>);
  register_level_cases(
      "CmykGrayConvert", {kernel_level::plain},
      convert_bench<colorspace_four_component, 4, colorspace_grayscale>);
  register_level_cases("YcckRgbConvert", all_kernel_levels,
                       convert_bench<colorspace_ycck, 4, colorspace_rgb>);
  register_level_cases("YcckGrayConvert", all_kernel_levels,
                       convert_bench<colorspace_ycck, 4, colorspace_grayscale>);
  register_level_cases("Upsample", {kernel_level::plain}, upsample_bench)
      .ArgName("width_both")
      .DenseRange(0, 1);
  register_level_cases("Upsample", {kernel_level::sse2, kernel_level::avx2},
                       upsample_bench)
      .ArgName("width_both")
      .DenseRange(1, 1);
  return true;
}();

}  // namespace
