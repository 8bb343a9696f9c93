// Progressive entropy decoding alone: the marker reader and the progressive
// decoder over every scan of a 12-megapixel fixture JPEG with photo-like
// noise written with the usual ten-scan successive-approximation script
// (made once, kept in memory), and of the shared corpus's progressive
// files when it sits beside the repository, into coefficient grids, with
// the forms of each kernel level (plain: the bit-at-a-time twin; sse2: the
// look-up form with its row routines; avx2: the same with the BMI2
// refinement). Reports megapixels per second and compressed megabytes per
// second; no inverse DCT, no output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/level_cases.h"
#include "decoder/errors.h"
#include "decoder/master.h"
#include "decoder/selectors.h"
#include "decoder/setup.h"
#include "tests/support/corpus.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/kernel_levels.h"
#include "tests/support/progressive_scan.h"

namespace {

constexpr int width = 4000;
constexpr int height = 3000;

const fixture::bytes& ten_scan_photo() {
  static const fixture::bytes jpg = [] {
    fixture::jpeg_spec spec;  // 4:2:0
    spec.source = fixture::make_test_image(width, height, 3);
    std::uint32_t seed = 1;
    for (std::uint8_t& p : spec.source.pixels) {
      seed = seed * 1664525u + 1013904223u;
      int v = p + static_cast<int>(seed >> 28) - 8;  // noise of -8..7
      p = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    spec.quality = 90;
    spec.sof_marker = 0xC2;
    spec.scans = fixture::successive_script(3);
    return fixture::write_jpeg(spec);
  }();
  return jpg;
}

// Reads the headers and decodes every scan into coefficient grids.
bool decode_scans(const fixture::bytes& jpg, kernel_level level,
                  std::vector<coefficient_grid>& grids) {
  std::FILE* in =
      fmemopen(const_cast<std::uint8_t*>(jpg.data()), jpg.size(), "rb");
  decoder_records r;
  setup_decoder_records(r, in, nullptr, 1);
  bool ok = true;
  try {
    select_jpeg_reader(r.st);
    kernel_level_cap_scope cap(level);
    open_first_scan(r.st, select_progressive_decoder);
    decode_progressive_scans(r.st, grids);
    ok = r.sys.warning_count == 0 && r.st.progressive_mode;
  } catch (const fatal_exit&) {
    ok = false;
  }
  r.sys.release_all();
  std::fclose(in);
  return ok;
}

void run(benchmark::State& state, const fixture::bytes& jpg, double megapixels,
         kernel_level level) {
  std::vector<coefficient_grid> grids;
  for (auto _ : state) {
    if (!decode_scans(jpg, level, grids)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(grids.data());
  }
  double n = static_cast<double>(state.iterations());
  state.counters["MP/s"] =
      benchmark::Counter(megapixels * n, benchmark::Counter::kIsRate);
  state.counters["jpeg_MB/s"] = benchmark::Counter(
      static_cast<double>(jpg.size()) / 1e6 * n, benchmark::Counter::kIsRate);
}

// The fixture photo and the corpus's progressive files, one benchmark per
// file and level.
bool register_cases() {
  register_level_cases("BM_progressive_decode", all_kernel_levels,
                       [](benchmark::State& state, kernel_level level) {
                         run(state, ten_scan_photo(),
                             width * static_cast<double>(height) / 1e6, level);
                       })
      .Unit(benchmark::kMillisecond);
  const std::string dir = fixture::corpus_dir();
  static std::vector<fixture::bytes> files;
  std::vector<fixture::corpus_file> chosen;
  for (const fixture::corpus_file& f : fixture::read_manifest(dir))
    if (f.sof == "SOF2") chosen.push_back(f);
  files.reserve(chosen.size());
  for (const fixture::corpus_file& f : chosen) {
    files.push_back(fixture::read_bytes(dir + "/" + f.name));
    const fixture::bytes* jpg = &files.back();
    double megapixels = f.width * static_cast<double>(f.height) / 1e6;
    register_level_cases(
        "BM_progressive_decode_corpus/" + f.name, all_kernel_levels,
        [jpg, megapixels](benchmark::State& state, kernel_level level) {
          run(state, *jpg, megapixels, level);
        })
        .Unit(benchmark::kMillisecond);
  }
  return true;
}
[[maybe_unused]] const bool cases_registered = register_cases();

}  // namespace
