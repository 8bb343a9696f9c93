// Entropy decoding alone: the marker reader and the Huffman decoder over
// every MCU of a 12-megapixel fixture JPEG with photo-like noise (made
// once, kept in memory), and of a large camera file of the shared corpus
// when it sits beside the repository, with the 10-bit window-table
// decoder and with the bit-at-a-time one. Reports megapixels per second
// and compressed megabytes per second; no inverse DCT, no output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "decoder/errors.h"
#include "decoder/master.h"
#include "decoder/selectors.h"
#include "decoder/setup.h"
#include "input/huffman.h"
#include "tests/support/images.h"
#include "tests/support/entropy_scan.h"
#include "tests/support/jpeg_writer.h"

namespace {

constexpr int width = 4000;
constexpr int height = 3000;

const fixture::bytes& image_of_quality(int quality) {
  static std::map<int, fixture::bytes> cache;
  auto found = cache.find(quality);
  if (found != cache.end()) return found->second;
  fixture::jpeg_spec spec;  // 4:2:0
  spec.source = fixture::make_test_image(width, height, 3);
  std::uint32_t seed = 1;
  for (std::uint8_t& p : spec.source.pixels) {
    seed = seed * 1664525u + 1013904223u;
    int v = p + static_cast<int>(seed >> 28) - 8;  // noise of -8..7
    p = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
  }
  spec.quality = quality;
  return cache[quality] = fixture::write_jpeg(spec);
}

// Reads the headers and decodes every MCU of the (single, interleaved) scan.
bool decode_scan(const fixture::bytes& jpg, bool plain) {
  std::FILE* in =
      fmemopen(const_cast<std::uint8_t*>(jpg.data()), jpg.size(), "rb");
  decoder_records r;
  setup_decoder_records(r, in, nullptr, 1);
  bool ok = true;
  try {
    select_jpeg_reader(r.st);
    open_first_scan(r.st, plain ? select_plain_huffman_decoder
                                : select_huffman_decoder);
    decode_scan_mcus(r.st, [](const coef_block* blocks, int) {
      benchmark::DoNotOptimize(blocks);
    });
    ok = r.sys.warning_count == 0;
  } catch (const fatal_exit&) {
    ok = false;
  }
  r.sys.release_all();
  std::fclose(in);
  return ok;
}

void run(benchmark::State& state, const fixture::bytes& jpg, double megapixels,
         bool plain) {
  for (auto _ : state) {
    if (!decode_scan(jpg, plain)) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  state.SetLabel(plain ? "bit at a time" : "10-bit window tables");
  double n = static_cast<double>(state.iterations());
  state.counters["MP/s"] =
      benchmark::Counter(megapixels * n, benchmark::Counter::kIsRate);
  state.counters["jpeg_MB/s"] = benchmark::Counter(
      static_cast<double>(jpg.size()) / 1e6 * n, benchmark::Counter::kIsRate);
}

void BM_entropy_decode(benchmark::State& state) {
  run(state, image_of_quality(static_cast<int>(state.range(0))),
      width * static_cast<double>(height) / 1e6, state.range(1) != 0);
}
BENCHMARK(BM_entropy_decode)
    ->ArgNames({"quality", "plain"})
    ->Args({75, 0})
    ->Args({75, 1})
    ->Args({95, 0})
    ->Args({95, 1})
    ->Unit(benchmark::kMillisecond);

// camera-canon-eos450d-01.jpg: 4272 x 2848, 4:2:2, one scan.
void BM_entropy_decode_corpus(benchmark::State& state) {
  static const fixture::bytes jpg = [] {
    fixture::bytes data;
    std::string root = __FILE__;
    root = root.substr(0, root.rfind('/'));
    root = root.substr(0, root.rfind('/'));
    std::FILE* f = std::fopen(
        (root + "/../shared/corpus/camera-canon-eos450d-01.jpg").c_str(), "rb");
    if (!f) return data;
    for (int c; (c = std::fgetc(f)) != EOF;)
      data.push_back(static_cast<std::uint8_t>(c));
    std::fclose(f);
    return data;
  }();
  if (jpg.empty()) {
    state.SkipWithError("corpus not present");
    return;
  }
  run(state, jpg, 4272 * 2848 / 1e6, state.range(0) != 0);
}
BENCHMARK(BM_entropy_decode_corpus)
    ->ArgNames({"plain"})
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
