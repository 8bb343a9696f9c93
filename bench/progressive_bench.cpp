// Progressive entropy decoding alone: the marker reader and the progressive
// decoder over every scan of a 12-megapixel fixture JPEG with photo-like
// noise written with the usual ten-scan successive-approximation script
// (made once, kept in memory), and of the shared corpus's progressive
// files when it sits beside the repository, into coefficient grids, with
// the look-up form and with the plain twin. Reports megapixels per second
// and compressed megabytes per second; no inverse DCT, no output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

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
bool decode_scans(const fixture::bytes& jpg, bool plain,
                  std::vector<coefficient_grid>& grids) {
  std::FILE* in =
      fmemopen(const_cast<std::uint8_t*>(jpg.data()), jpg.size(), "rb");
  decoder_records r;
  setup_decoder_records(r, in, nullptr, 1);
  bool ok = true;
  try {
    select_jpeg_reader(r.st);
    kernel_level_cap_scope cap(plain ? kernel_level::plain
                                     : kernel_level_cap());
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
         bool plain) {
  std::vector<coefficient_grid> grids;
  for (auto _ : state) {
    if (!decode_scans(jpg, plain, grids)) {
      state.SkipWithError("decode failed");
      break;
    }
    benchmark::DoNotOptimize(grids.data());
  }
  state.SetLabel(plain ? "plain twin" : "look-up form");
  double n = static_cast<double>(state.iterations());
  state.counters["MP/s"] =
      benchmark::Counter(megapixels * n, benchmark::Counter::kIsRate);
  state.counters["jpeg_MB/s"] = benchmark::Counter(
      static_cast<double>(jpg.size()) / 1e6 * n, benchmark::Counter::kIsRate);
}

void BM_progressive_decode(benchmark::State& state) {
  run(state, ten_scan_photo(), width * static_cast<double>(height) / 1e6,
      state.range(0) != 0);
}
BENCHMARK(BM_progressive_decode)
    ->ArgNames({"plain"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

// The corpus's progressive files, one benchmark per file and form.
bool register_corpus_files() {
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
    for (bool plain : {false, true})
      benchmark::RegisterBenchmark(
          ("BM_progressive_decode_corpus/" + f.name + (plain ? "/plain" : ""))
              .c_str(),
          [jpg, megapixels, plain](benchmark::State& state) {
            run(state, *jpg, megapixels, plain);
          })
          ->Unit(benchmark::kMillisecond);
  }
  return true;
}
[[maybe_unused]] const bool corpus_files_registered = register_corpus_files();

}  // namespace
