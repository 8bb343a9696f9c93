// The writers' pixel interleave on rows held in memory: three planes of
// 16 rows 4000 samples wide into 3-byte pixels, plain routine against the
// selected one, and colour indexes through 4-byte map entries. Reports
// megapixels per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "writers/interleave.h"

namespace {

constexpr std::size_t cols = 4000, rows = 16;

template <bool plain>
void BM_InterleavePlanes(benchmark::State& state) {
  interleave_routine* routine =
      plain ? interleave_planes_plain : select_interleave();
  std::vector<sample> planes(3 * rows * cols), out(3 * cols);
  std::mt19937 rng(5);
  for (sample& v : planes) v = static_cast<sample>(rng());
  for (auto _ : state) {
    for (std::size_t r = 0; r < rows; r++) {
      const sample* p = &planes[r * cols];
      routine(p, p + rows * cols, p + 2 * rows * cols, out.data(), cols);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  state.counters["MP/s"] = benchmark::Counter(
      static_cast<double>(cols * rows) * state.iterations() / 1e6,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InterleavePlanes<true>)->Name("InterleavePlanes/plain");
BENCHMARK(BM_InterleavePlanes<false>)->Name("InterleavePlanes/selected");

void BM_ExpandMappedPixels(benchmark::State& state) {
  mapped_pixel map[256] = {};
  std::vector<sample> in(rows * cols), out(3 * cols);
  std::mt19937 rng(6);
  for (sample& v : in) v = static_cast<sample>(rng());
  for (mapped_pixel& e : map)
    for (sample& v : e) v = static_cast<sample>(rng());
  for (auto _ : state) {
    for (std::size_t r = 0; r < rows; r++) {
      expand_mapped_pixels(&in[r * cols], map, out.data(), cols);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  state.counters["MP/s"] = benchmark::Counter(
      static_cast<double>(cols * rows) * state.iterations() / 1e6,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExpandMappedPixels);

}  // namespace
