// Cross-block smoothing, SSE2 form against plain twin, on three block rows
// of a wide image (720 blocks, a 5760-sample component) made once: DC
// values on a gentle slope with noise, so that some estimates are accepted
// and some are not, and small AC values at the five smoothed positions.
// The SSE2 form smooths in place, as the pipeline controller calls it; the
// plain twin writes a separate row (a copy of the row first).
// Reports blocks per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "bench/level_cases.h"
#include "decoder/selectors.h"
#include "decoder/state.h"
#include "pipeline/smoothing.h"

namespace {

constexpr int row_blocks = 720;

struct smoothing_rows {
  std::vector<coef_block> rows[3] = {std::vector<coef_block>(row_blocks),
                                     std::vector<coef_block>(row_blocks),
                                     std::vector<coef_block>(row_blocks)};
  std::vector<coef_block> out;
  quant_table table{};
  component_info comp{};
  decoder_state st{};

  smoothing_rows() : out(row_blocks) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> noise(-40, 40), ac(-3, 3);
    for (int k = 0; k < 64; k++) table.entry[k] = 16;
    st.quant_tables[0] = &table;
    comp.quant_table_no = 0;
    comp.padded_width = 8 * row_blocks;
    for (int r = 0; r < 3; r++) {
      for (int i = 0; i < row_blocks; i++) {
        coef* b = rows[r][i];
        std::memset(b, 0, sizeof(coef_block));
        b[0] = static_cast<coef>(8 * i - 2000 + 30 * r + noise(rng));
        for (int pos : {1, 2, 8, 9, 16})
          b[pos] = static_cast<coef>(16 * ac(rng));
      }
    }
  }
};

void smooth_block_row_bench(benchmark::State& state, kernel_level level) {
  static smoothing_rows s;
  smooth_routine* smooth = smooth_block_row(level);
  for (auto _ : state) {
    if (level == kernel_level::plain) {
      smooth(s.st, s.comp, s.rows[0].data(), s.rows[1].data(), s.rows[2].data(),
             s.out.data());
    } else {
      // Smoothing the same row again gives the same row: the estimates
      // depend only on DC values, and an accepted estimate is kept.
      smooth(s.st, s.comp, s.rows[0].data(), s.rows[1].data(), s.rows[2].data(),
             s.rows[1].data());
    }
    benchmark::DoNotOptimize(s.out.data());
    benchmark::DoNotOptimize(s.rows[1].data());
    benchmark::ClobberMemory();
  }
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(row_blocks) * state.iterations(),
                         benchmark::Counter::kIsRate);
}

[[maybe_unused]] const bool registered = [] {
  register_level_cases("SmoothBlockRow",
                       {kernel_level::plain, kernel_level::sse2},
                       smooth_block_row_bench);
  return true;
}();

}  // namespace
