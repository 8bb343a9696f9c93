// Differential fuzz target for the progressive decoder: reads the headers
// and decodes every scan into coefficients with the bit-at-a-time form and
// with each faster kernel level's forms (row routines and per-MCU
// routines), and aborts when one differs from the plain form in the
// coefficients, in any message printed at trace level 4, in the warning
// count, in the input consumed or in whether decoding stopped.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/errors.h"
#include "decoder/master.h"
#include "decoder/selectors.h"
#include "decoder/setup.h"
#include "decoder/state.h"
#include "fuzz/fuzz_common.h"
#include "input/progressive.h"
#include "tests/support/kernel_levels.h"
#include "tests/support/progressive_scan.h"

namespace {

struct outcome : fuzz::decode_trail {
  std::vector<coefficient_grid> grids;
  int scans = 0;
};

void decode_scans(const std::uint8_t* data, std::size_t size,
                  kernel_level level, bool mcu_runs, outcome& out) {
  fuzz::decode_with_trail(data, size, out, [&](decoder_records& r) {
    select_jpeg_reader(r.st);
    kernel_level_cap_scope cap(level);
    open_first_scan(r.st, select_progressive_decoder);
    // Only a progressive frame reaches this decoder in the program.
    if (r.st.progressive_mode)
      out.scans = decode_progressive_scans(r.st, out.grids, mcu_runs);
    else
      out.failed = true;
  });
}

bool same_grids(const outcome& a, const outcome& b) {
  if (a.grids.size() != b.grids.size()) return false;
  for (std::size_t c = 0; c < a.grids.size(); c++)
    if (a.grids[c].blocks != b.grids[c].blocks) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Every scan walks the whole image: the bound counts pixels times scans.
  if (fuzz::declares_huge_image(data, size, 1u << 18)) return 0;
  outcome plain;
  decode_scans(data, size, kernel_level::plain, true, plain);
  for (kernel_level level : fast_kernel_levels_here())
    for (bool mcu_runs : {true, false}) {
      outcome fast;
      decode_scans(data, size, level, mcu_runs, fast);
      if (!same_grids(fast, plain) || fast.messages != plain.messages ||
          fast.warnings != plain.warnings || fast.consumed != plain.consumed ||
          fast.failed != plain.failed || fast.scans != plain.scans) {
        std::fprintf(
            stderr,
            "decoders differ (%s, %s): coefficients %d, messages %d, "
            "warnings %d/%d, consumed %ld/%ld, failed %d/%d, scans %d/%d\n"
            "--- fast:\n%s--- plain:\n%s",
            kernel_level_name(level), mcu_runs ? "rows" : "MCUs",
            !same_grids(fast, plain), fast.messages != plain.messages,
            fast.warnings, plain.warnings, fast.consumed, plain.consumed,
            fast.failed, plain.failed, fast.scans, plain.scans,
            fast.messages.c_str(), plain.messages.c_str());
        std::abort();
      }
    }
  return 0;
}
