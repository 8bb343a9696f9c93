// Differential fuzz target for the Huffman decoder: reads the headers and
// decodes every MCU of the first scan with the bit-at-a-time decoder, and
// with every form of the look-up decoder that this processor runs (one per
// kernel level above plain), an MCU at a time and through its row
// routine, and aborts when they differ in the coefficients, in any message
// printed at trace level 4, in the warning count, in the input consumed or
// in whether decoding stopped.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decoder/errors.h"
#include "decoder/master.h"
#include "decoder/selectors.h"
#include "decoder/setup.h"
#include "decoder/state.h"
#include "fuzz/fuzz_common.h"
#include "input/huffman.h"
#include "tests/support/entropy_scan.h"
#include "tests/support/kernel_levels.h"

namespace {

struct outcome : fuzz::decode_trail {
  std::uint64_t hash = 14695981039346656037u;  // of every decoded block
};

void decode_first_scan(const std::uint8_t* data, std::size_t size,
                       kernel_level level, bool rows, outcome& out) {
  fuzz::decode_with_trail(data, size, out, [&](decoder_records& r) {
    select_jpeg_reader(r.st);
    kernel_level_cap_scope cap(level);
    open_first_scan(r.st);
    auto hash = [&](const coef_block* blocks, int count) {
      hash_blocks(out.hash, blocks, count);
    };
    if (rows)
      decode_scan_rows(r.st, hash);
    else
      decode_scan_mcus(r.st, hash);
    // The marker reader goes on from where the decoder left the input.
    r.methods.read_scan_start(r.st);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Only the entropy-coded data tells the decoders apart; beyond its end
  // both decode zero bits. A smaller bound than the other targets' keeps
  // the runs quick.
  if (fuzz::declares_huge_image(data, size, 1u << 16)) return 0;
  outcome plain;
  decode_first_scan(data, size, kernel_level::plain, false, plain);
  static const std::vector<kernel_level> levels = fast_kernel_levels_here();
  for (kernel_level level : levels)
    for (bool rows : {false, true}) {
      outcome o;
      decode_first_scan(data, size, level, rows, o);
      if (o.hash != plain.hash || o.messages != plain.messages ||
          o.warnings != plain.warnings || o.consumed != plain.consumed ||
          o.failed != plain.failed) {
        std::fprintf(
            stderr,
            "decoders differ (%s, %s): hash %d, messages %d, warnings %d/%d, "
            "consumed %ld/%ld, failed %d/%d\n--- look-up:\n%s--- "
            "plain:\n%s",
            kernel_level_name(level), rows ? "rows" : "MCUs",
            o.hash != plain.hash, o.messages != plain.messages, o.warnings,
            plain.warnings, o.consumed, plain.consumed, o.failed, plain.failed,
            o.messages.c_str(), plain.messages.c_str());
        std::abort();
      }
    }
  return 0;
}
