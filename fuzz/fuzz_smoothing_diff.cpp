// Differential fuzz target for cross-block smoothing: the input bytes give a
// block count, five quantization steps and the coefficients of three block
// rows (DC and the five smoothed positions, 16 bits each); the row is
// smoothed by the SSE2 form into a separate row and in place, and by the
// plain twin, and the target aborts when any coefficient differs.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/state.h"
#include "pipeline/smoothing.h"

namespace {

// Reads 16-bit values from the input, then zeros once it is used up.
struct reader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::int16_t next() {
    std::uint16_t v = 0;
    for (int k = 0; k < 2; k++)
      v = static_cast<std::uint16_t>(v << 8 | (at < size ? data[at++] : 0));
    return static_cast<std::int16_t>(v);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 1) return 0;
  reader in{data + 1, size - 1};
  const int blocks = 1 + data[0] % 64;
  quant_table table{};
  for (int k = 1; k <= 5; k++) table.entry[k] = in.next();
  decoder_state st{};
  st.quant_tables[0] = &table;
  component_info comp{};
  comp.quant_table_no = 0;
  comp.padded_width = 8 * blocks;

  const auto n = static_cast<std::size_t>(blocks);
  std::vector<coef_block> rows[3] = {std::vector<coef_block>(n),
                                     std::vector<coef_block>(n),
                                     std::vector<coef_block>(n)};
  for (auto& row : rows)
    for (auto& b : row) {
      std::memset(b, 0, sizeof b);
      for (int pos : {0, 1, 2, 8, 9, 16}) b[pos] = in.next();
    }
  std::vector<coef_block> plain(n), fast(n), in_place(n);
  std::memcpy(in_place.data(), rows[1].data(), n * sizeof(coef_block));
  smooth_block_row_plain(st, comp, rows[0].data(), rows[1].data(),
                         rows[2].data(), plain.data());
  smooth_routine* smooth = smooth_block_row(best_kernel_level());
  smooth(st, comp, rows[0].data(), rows[1].data(), rows[2].data(), fast.data());
  smooth(st, comp, rows[0].data(), in_place.data(), rows[2].data(),
         in_place.data());
  for (std::size_t i = 0; i < n; i++)
    for (int k = 0; k < 64; k++)
      if (fast[i][k] != plain[i][k] || in_place[i][k] != plain[i][k]) {
        std::fprintf(stderr,
                     "smoothing forms differ: block %zu value %d: plain %d, "
                     "fast %d, in place %d\n",
                     i, k, plain[i][k], fast[i][k], in_place[i][k]);
        std::abort();
      }
  return 0;
}
