// Entropy decoding alone: the marker reader and the Huffman decoder over
// every MCU of a 12-megapixel fixture JPEG with photo-like noise (made
// once, kept in memory), and of the large photos of the shared corpus when
// it sits beside the repository, with the look-up decoder and with
// the bit-at-a-time one. Reports megapixels per second
// and compressed megabytes per second; no inverse DCT, no output.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "decoder/errors.h"
#include "decoder/master.h"
#include "decoder/selectors.h"
#include "decoder/setup.h"
#include "input/huffman.h"
#include "tests/support/corpus.h"
#include "tests/support/entropy_scan.h"
#include "tests/support/images.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/kernel_levels.h"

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
// The scan through decode_row_of_mcus into one MCU row of buffers, as the
// pipeline controller runs it, with nothing else per row.
// by_mcu: the row cleared and decoded an MCU at a time instead.
void decode_rows_only(decoder_state& st, bool by_mcu) {
  decoder_methods& m = *st.stage_methods;
  setup_scan_geometry(st);
  m.init_entropy_decoder(st);
  std::vector<std::vector<coef_block>> storage;
  std::vector<block_row> rows;
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    const component_info& c = *st.scan_components[ci];
    for (int r = 0; r < c.mcu_blocks_high; r++)
      storage.emplace_back(static_cast<std::size_t>(c.mcu_blocks_wide) *
                           static_cast<std::size_t>(st.mcus_across));
  }
  for (auto& row : storage) rows.push_back(row.data());
  block_array coefs[4] = {};
  for (int ci = 0, n = 0; ci < st.scan_component_count; ci++) {
    coefs[ci] = &rows[static_cast<std::size_t>(n)];
    n += st.scan_components[ci]->mcu_blocks_high;
  }
  for (std::int32_t row = 0; row < st.mcu_rows; row++) {
    if (by_mcu) {
      // What the MCU-row decoders do without the row routine: clear the
      // row, then one decode_mcu call per MCU.
      for (auto& buffer : storage)
        zero_fill(buffer.data(), buffer.size() * sizeof(coef_block));
      coef_block* list[max_blocks_in_mcu];
      for (std::int32_t mcu = 0; mcu < st.mcus_across; mcu++) {
        int n = 0;
        for (int ci = 0; ci < st.scan_component_count; ci++) {
          const component_info& c = *st.scan_components[ci];
          for (int r = 0; r < c.mcu_blocks_high; r++)
            for (int x = 0; x < c.mcu_blocks_wide; x++)
              list[n++] = &coefs[ci][r][mcu * c.mcu_blocks_wide + x];
        }
        m.decode_mcu(st, list);
      }
    } else {
      m.decode_row_of_mcus(st, coefs);
    }
    benchmark::DoNotOptimize(coefs[0][0][0][0]);
  }
  m.term_entropy_decoder(st);
}

// rows: through the look-up decoder's row routine (decode_row_of_mcus),
// into one MCU row of buffers, instead of decode_mcu.
// into_rows: into the same buffers, cleared a row at a time and decoded by
// decode_mcu.
bool decode_scan(const fixture::bytes& jpg, bool plain, bool rows = false,
                 bool into_rows = false) {
  std::FILE* in =
      fmemopen(const_cast<std::uint8_t*>(jpg.data()), jpg.size(), "rb");
  decoder_records r;
  setup_decoder_records(r, in, nullptr, 1);
  bool ok = true;
  try {
    select_jpeg_reader(r.st);
    kernel_level_cap_scope cap(plain ? kernel_level::plain
                                     : kernel_level_cap());
    open_first_scan(r.st);
    if (rows || into_rows)
      decode_rows_only(r.st, into_rows);
    else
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
         bool plain, bool rows = false, bool into_rows = false) {
  for (auto _ : state) {
    if (!decode_scan(jpg, plain, rows, into_rows)) {
      state.SkipWithError("decode failed");
      break;
    }
  }
  state.SetLabel(plain       ? "bit at a time"
                 : rows      ? "look-up tables, row routine"
                 : into_rows ? "look-up tables, MCUs into rows"
                             : "look-up tables");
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

// The corpus photos of 8 megapixels or more that the manifest lists as
// sequential (SOF0, SOF1) and not damaged, when the corpus sits beside the
// repository: one benchmark per file and decoder.
bool register_corpus_photos() {
  const std::string dir = fixture::corpus_dir();
  static std::vector<fixture::bytes> files;
  std::vector<fixture::corpus_file> photos;
  for (const fixture::corpus_file& f : fixture::read_manifest(dir))
    if ((f.sof == "SOF0" || f.sof == "SOF1") &&
        f.width * static_cast<double>(f.height) >= 8e6 &&
        f.name.rfind("damaged-", 0) != 0)
      photos.push_back(f);
  files.reserve(photos.size());
  for (const fixture::corpus_file& f : photos) {
    files.push_back(fixture::read_bytes(dir + "/" + f.name));
    const fixture::bytes* jpg = &files.back();
    double megapixels = f.width * static_cast<double>(f.height) / 1e6;
    // MCUs into a small buffer, the plain decoder, the row routine, and
    // MCUs into the row buffers as the MCU-row decoders would.
    for (int mode = 0; mode < 4; mode++) {
      const bool plain = mode == 1, rows = mode == 2, into_rows = mode == 3;
      benchmark::RegisterBenchmark(
          ("BM_entropy_decode_corpus/" + f.name +
           (plain       ? "/plain"
            : rows      ? "/rows"
            : into_rows ? "/mcus_into_rows"
                        : ""))
              .c_str(),
          [jpg, megapixels, plain, rows, into_rows](benchmark::State& state) {
            run(state, *jpg, megapixels, plain, rows, into_rows);
          })
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}
[[maybe_unused]] const bool corpus_photos_registered = register_corpus_photos();

}  // namespace
