// Decode throughput on large generated images: each case decodes one
// fixture JPEG (made once, kept in memory) from a memory stream to a
// discarding sink and reports megapixels per second and the memory
// manager's peak for one decode. When the shared corpus sits beside the
// repository (../shared/corpus), a few large camera files are timed too.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "frontend/decode.h"
#include "memory/memory_manager.h"
#include "tests/support/corpus.h"
#include "tests/support/images.h"
#include "tests/support/jpeg_writer.h"

namespace {

// Times whole JPEG decodes from memory to /dev/null. Each registered case picks settings and an
// image, then ends in the run_decode overload that takes bytes, which owns the timing loop and the
// counters. Fixture images are built on first use and cached, while the optional corpus files are
// loaded and registered in main before the benchmarks run.
constexpr int bench_width = 4000;
constexpr int bench_height = 3000;  // 12 megapixels

enum class layout { s420, s444, gray };

// Builds the image for a layout on first request and returns a reference into the static map. The
// reference stays valid when other layouts are added later, because std::map never moves its
// elements.
const fixture::bytes& bench_image(layout l) {
  static std::map<layout, fixture::bytes> cache;
  auto found = cache.find(l);
  if (found != cache.end()) return found->second;
  fixture::jpeg_spec spec;
  spec.source = fixture::make_test_image(bench_width, bench_height, 3);
  spec.quality = 85;
  switch (l) {
    case layout::s420:
      break;  // the writer's default: 2x2, 1x1, 1x1
    case layout::s444:
      spec.components = {
          {1, 1, 1, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}};
      break;
    case layout::gray:
      // One component only, although the source image is made with three.
      spec.components = {{1, 1, 1, 0, 0, 0}};
      break;
  }
  return cache[l] = fixture::write_jpeg(spec);
}

// Both streams are closed here on every path. The image is only read, so the const_cast for
// fmemopen's signature writes nothing.
void run_decode(benchmark::State& state, const fixture::bytes& jpg,
                double megapixels, const option_settings& settings) {
  std::FILE* sink = std::fopen("/dev/null", "wb");
  if (!sink) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  std::int64_t peak = 0;
  for (auto _ : state) {
    // Each iteration needs a fresh stream, since a decode consumes it; opening and closing it is
    // part of the measured time.
    std::FILE* in =
        fmemopen(const_cast<std::uint8_t*>(jpg.data()), jpg.size(), "rb");
    int status = decode_stream(in, sink, settings);
    // Closed before the status check, so that leaving the loop on failure does not leak the
    // stream.
    std::fclose(in);
    if (status != 0) {
      state.SkipWithError("decode failed");
      break;
    }
    // Overwritten per iteration, so the counter shows the last successful decode, or 0 if the
    // first one failed.
    peak = memory_peak_bytes();
  }
  std::fclose(sink);
  state.counters["MP/s"] =
      benchmark::Counter(megapixels * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["jpeg_MB"] = static_cast<double>(jpg.size()) / 1e6;
}

void run_decode(benchmark::State& state, layout l,
                const option_settings& settings) {
  // The image is fetched as an argument, so generating it finishes before the timing loop starts.
  // The size works out to 4000 * 3000 / 1e6 = 12.
  run_decode(state, bench_image(l),
             bench_width * static_cast<double>(bench_height) / 1e6, settings);
}

option_settings ppm_output() {
  option_settings s;
  s.output_format = file_format::ppm;
  return s;
}

void BM_ppm_420(benchmark::State& s) {
  run_decode(s, layout::s420, ppm_output());
}
void BM_ppm_444(benchmark::State& s) {
  run_decode(s, layout::s444, ppm_output());
}
void BM_pgm_gray(benchmark::State& s) {
  run_decode(s, layout::gray, ppm_output());
}
void BM_ppm_420_smoothed(benchmark::State& s) {
  option_settings o = ppm_output();
  o.want_block_smoothing = 1;
  run_decode(s, layout::s420, o);
}
// The program's default: GIF with 256 colours, two-pass, dithered.
void BM_gif_two_pass_420(benchmark::State& s) {
  option_settings o;  // GIF, two-pass, dithering
  run_decode(s, layout::s420, o);
}

BENCHMARK(BM_ppm_420)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ppm_444)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_pgm_gray)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ppm_420_smoothed)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_gif_two_pass_420)->Unit(benchmark::kMillisecond)->MinTime(2.0);

struct corpus_case {
  const char* file;
  double megapixels;
};

// Real camera files: 22 MP 4:4:4 with restarts, 12 MP 4:2:0, 12 MP 4:2:2.
const corpus_case corpus_cases[] = {
    {"camera-canon-eos5dmk3-01.jpg", 5760.0 * 3840 / 1e6},
    {"phone-apple-iphone11-01.jpg", 4032.0 * 3024 / 1e6},
    {"camera-canon-eos450d-01.jpg", 4272.0 * 2848 / 1e6},
};

void register_corpus_cases() {
  const std::string dir = fixture::corpus_dir();
  // Static because the registered lambdas keep pointers to its elements and run only after this
  // function has returned.
  static std::vector<fixture::bytes> files;
  // Reserving room for every case up front keeps emplace_back from reallocating, which would leave
  // earlier lambdas with dangling pointers.
  files.reserve(std::size(corpus_cases));
  for (const corpus_case& c : corpus_cases) {
    std::ifstream in(dir + "/" + c.file, std::ios::binary);
    // A file that cannot be opened just gets no benchmark.
    if (!in) continue;
    files.emplace_back(std::istreambuf_iterator<char>(in),
                       std::istreambuf_iterator<char>());
    const fixture::bytes* jpg = &files.back();
    double mp = c.megapixels;
    benchmark::RegisterBenchmark(
        (std::string("BM_corpus_ppm/") + c.file).c_str(),
        [jpg, mp](benchmark::State& s) {
          run_decode(s, *jpg, mp, ppm_output());
        })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before RunSpecifiedBenchmarks, which runs only what is registered by then.
  register_corpus_cases();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
