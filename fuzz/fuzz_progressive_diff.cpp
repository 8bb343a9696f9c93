// Differential fuzz target for the progressive decoder: reads the headers
// and decodes every scan into coefficients twice, with the look-up form and
// with the bit-at-a-time one, and aborts when the two differ in the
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

void decode_scans(const std::uint8_t* data, std::size_t size, bool plain,
                  outcome& out) {
  fuzz::decode_with_trail(data, size, out, [&](decoder_records& r) {
    select_jpeg_reader(r.st);
    stage_routine* selector =
        plain ? select_at<kernel_level::plain, select_progressive_decoder>
              : select_progressive_decoder;
    open_first_scan(r.st, selector);
    // Only a progressive frame reaches this decoder in the program.
    if (r.st.progressive_mode)
      out.scans = decode_progressive_scans(r.st, out.grids);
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
  outcome lookup, plain;
  decode_scans(data, size, false, lookup);
  decode_scans(data, size, true, plain);
  if (!same_grids(lookup, plain) || lookup.messages != plain.messages ||
      lookup.warnings != plain.warnings || lookup.consumed != plain.consumed ||
      lookup.failed != plain.failed || lookup.scans != plain.scans) {
    std::fprintf(
        stderr,
        "decoders differ: coefficients %d, messages %d, warnings %d/%d, "
        "consumed %ld/%ld, failed %d/%d, scans %d/%d\n"
        "--- look-up:\n%s--- plain:\n%s",
        !same_grids(lookup, plain), lookup.messages != plain.messages,
        lookup.warnings, plain.warnings, lookup.consumed, plain.consumed,
        lookup.failed, plain.failed, lookup.scans, plain.scans,
        lookup.messages.c_str(), plain.messages.c_str());
    std::abort();
  }
  return 0;
}
