// The writers' inner loops on data held in memory: the pixel interleave
// (three planes of 16 rows 4000 samples wide into 3-byte pixels, plain
// twin against the AVX2 form), colour indexes through 4-byte map
// entries, and the GIF LZW compressor (the fast one against the plain
// hashed one) on the colour indexes of a dithered image: a synthetic
// dithered gradient, and when the shared corpus sits beside the
// repository (../shared/corpus) the two-pass dithered output of two
// camera photos. Reports megapixels or megabytes per second.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/level_cases.h"
#include "tests/support/corpus.h"
#include "tests/support/gif_reader.h"
#include "tests/support/in_memory_decode.h"
#include "writers/interleave.h"
#include "writers/lzw.h"

namespace {

constexpr std::size_t cols = 4000, rows = 16;

void run_interleave(benchmark::State& state, interleave_routine* routine) {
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
[[maybe_unused]] const bool registered = [] {
  register_level_cases("BM_InterleavePlanes",
                       {kernel_level::plain, kernel_level::avx2},
                       [](benchmark::State& state, kernel_level level) {
                         run_interleave(state, interleave_planes(level));
                       });
  return true;
}();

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

// ---- LZW -------------------------------------------------------------------

struct index_image {
  std::vector<sample> pixels;
  int code_size = 8;
};

// A 4000 x 3000 gradient in a 6 x 7 x 6 colour cube with Floyd-Steinberg
// error diffusion: the texture of a dithered photo's flat regions.
index_image synthetic_dither() {
  constexpr int width = 4000, height = 3000;
  constexpr int levels[3] = {6, 7, 6};
  index_image img;
  img.pixels.resize(static_cast<std::size_t>(width) * height);
  std::vector<int> err[3][2];
  for (auto& c : err)
    for (auto& r : c) r.assign(width + 2, 0);
  for (int y = 0; y < height; y++) {
    for (auto& c : err) {
      std::swap(c[0], c[1]);
      std::fill(c[1].begin(), c[1].end(), 0);
    }
    for (int x = 0; x < width; x++) {
      const int value[3] = {x * 255 / width, y * 255 / height,
                            (x + y) * 255 / (width + height)};
      int index = 0;
      for (int c = 0; c < 3; c++) {
        int v = value[c] + err[c][0][x + 1] / 16;
        v = v < 0 ? 0 : v > 255 ? 255 : v;
        const int step = 255 / (levels[c] - 1);
        const int q = (v + step / 2) / step;
        const int e = v - q * step;
        err[c][0][x + 2] += 7 * e;
        err[c][1][x] += 3 * e;
        err[c][1][x + 1] += 5 * e;
        err[c][1][x + 2] += e;
        index = index * levels[c] + q;
      }
      img.pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<sample>(index);
    }
  }
  return img;
}

// The default job's indexes for a corpus photo: decoded to a two-pass
// dithered GIF in memory, then its LZW data decoded.
index_image corpus_indexes(const std::string& path) {
  const fixture::bytes jpg = fixture::read_bytes(path);
  if (jpg.empty()) return {};
  const fixture::decoded d = fixture::decode_in_memory(jpg);
  const parsed_gif gif =
      parse_gif(std::vector<std::uint8_t>(d.output.begin(), d.output.end()));
  return {gif.pixels, gif.code_size};
}

void discard_blocks(void* context, const std::uint8_t*, std::size_t size) {
  *static_cast<std::size_t*>(context) += size;
}

// Compresses the image in rows of 4000 bytes, as the writer does.
template <bool plain>
void run_lzw(benchmark::State& state, const index_image& img) {
  constexpr std::size_t row = 4000;
  std::vector<std::uint32_t> table(plain ? 0 : lzw_table_slots);
  auto fast = std::make_unique<lzw_compressor>();
  auto slow = std::make_unique<lzw_plain_compressor>();
  std::size_t written = 0;
  for (auto _ : state) {
    if (plain)
      lzw_start_plain(*slow, img.code_size + 1, discard_blocks, &written);
    else
      lzw_start(*fast, table.data(), img.code_size + 1, discard_blocks,
                &written);
    for (std::size_t at = 0; at < img.pixels.size(); at += row) {
      const std::size_t n =
          img.pixels.size() - at < row ? img.pixels.size() - at : row;
      if (plain)
        lzw_compress_plain(*slow, &img.pixels[at], n);
      else
        lzw_compress(*fast, &img.pixels[at], n);
    }
    if (plain)
      lzw_finish_plain(*slow);
    else
      lzw_finish(*fast);
    benchmark::DoNotOptimize(written);
  }
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(img.pixels.size()) * state.iterations() / 1e6,
      benchmark::Counter::kIsRate);
}

// The images, made on first use so that other benchmarks start at once.
const index_image& lzw_image(const std::string& name) {
  static std::vector<std::pair<std::string, index_image>> cache;
  for (const auto& [n, img] : cache)
    if (n == name) return img;
  if (name == "synthetic_dither") {
    cache.emplace_back(name, synthetic_dither());
  } else {
    cache.emplace_back(name,
                       corpus_indexes(fixture::corpus_dir() + "/" + name));
  }
  return cache.back().second;
}

template <bool plain>
void run_lzw_named(benchmark::State& state, const char* name) {
  const index_image& img = lzw_image(name);
  if (img.pixels.empty()) {
    state.SkipWithError("the corpus file is not available");
    return;
  }
  run_lzw<plain>(state, img);
}
void BM_LzwPlain(benchmark::State& state, const char* name) {
  run_lzw_named<true>(state, name);
}
void BM_LzwFast(benchmark::State& state, const char* name) {
  run_lzw_named<false>(state, name);
}
BENCHMARK_CAPTURE(BM_LzwPlain, synthetic_dither, "synthetic_dither")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LzwFast, synthetic_dither, "synthetic_dither")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LzwPlain, kodak_m5370, "camera-kodak-m5370-01.jpg")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LzwFast, kodak_m5370, "camera-kodak-m5370-01.jpg")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LzwPlain, canon_5dmk3, "camera-canon-eos5dmk3-01.jpg")
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LzwFast, canon_5dmk3, "camera-canon-eos5dmk3-01.jpg")
    ->Unit(benchmark::kMillisecond);

}  // namespace
