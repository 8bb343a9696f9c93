// Cross-block smoothing: re-estimates the five lowest-frequency AC
// coefficients of each block from the DC values of its 3x3 neighbourhood and
// keeps an estimate only where it lies within half a quantization step of
// the decoded coefficient. Works on dequantized coefficients before the
// inverse DCT; reads the component's quantization table (zigzag order) and
// writes only the output block row. No state between calls.

#include "decoder/errors.h"
#include "decoder/selectors.h"

namespace {

// x / 256 rounded to the nearest integer, halves away from zero.
inline std::int32_t round_256(std::int32_t x) {
  return x >= 0 ? (x + 128) / 256 : -((-x + 128) / 256);
}

// Replaces c by the estimate e when 2 * |c - e| <= q.
inline void refine(coef& c, std::int32_t e, std::int32_t q) {
  std::int32_t d = static_cast<std::int32_t>(c) - e;
  if (d < 0) d = -d;
  if (2 * d <= q) c = static_cast<coef>(e);
}

}  // namespace

void smooth_block_row(decoder_state& st, component_info& comp, block_row above,
                      block_row current, block_row below, block_row output) {
  const std::int32_t n = comp.padded_width / 8;
  if (n <= 0) return;
  duplicate_block_row(current, output, n);
  if (!above || !below || n < 3) return;
  // The Huffman decoder rejects scans whose table is missing; stay safe
  // anyway and leave the row as copied.
  const int table_no = comp.quant_table_no;
  if (table_no < 0 || table_no > 3 || !st.quant_tables[table_no]) return;

  // Zigzag entries 1..5 are the steps of natural positions 1, 8, 16, 9, 2.
  const std::int16_t* q = st.quant_tables[table_no]->entry;
  const std::int32_t q01 = q[1], q10 = q[2], q20 = q[3], q11 = q[4];
  const std::int32_t q02 = q[5];

  const coef_block* __restrict a = above;
  const coef_block* __restrict c = current;
  const coef_block* __restrict b = below;
  coef_block* __restrict out = output;

  // DC values of the window: left (0), centre (1), right (2).
  std::int32_t a0 = a[0][0], a1 = a[1][0];
  std::int32_t c0 = c[0][0], c1 = c[1][0];
  std::int32_t b0 = b[0][0], b1 = b[1][0];
  for (std::int32_t i = 1; i < n - 1; i++) {
    const std::int32_t a2 = a[i + 1][0], c2 = c[i + 1][0], b2 = b[i + 1][0];
    coef* blk = out[i];
    refine(blk[1], round_256(36 * (c0 - c2)), q01);
    refine(blk[2], round_256(9 * (c0 + c2 - 2 * c1)), q02);
    refine(blk[8], round_256(36 * (a1 - b1)), q10);
    refine(blk[9], round_256(5 * ((a0 - a2) - (b0 - b2))), q11);
    refine(blk[16], round_256(9 * (a1 + b1 - 2 * c1)), q20);
    a0 = a1, a1 = a2;
    c0 = c1, c1 = c2;
    b0 = b1, b1 = b2;
  }
}
