// Cross-block smoothing: re-estimates the five lowest-frequency AC
// coefficients of each block from the DC values of its 3x3 neighbourhood and
// keeps an estimate only where it lies within half a quantization step of
// the decoded coefficient. Works on dequantized coefficients before the
// inverse DCT; reads the component's quantization table (zigzag order) and
// writes only the output block row. No state between calls.
//
// The output row may be the current row itself: only positions 1, 2, 8, 9
// and 16 change, and the estimates read only DC values, so smoothing a row
// in place gives the same coefficients, and a smoothed row still serves as
// the row above or below of its neighbours.

#include "pipeline/smoothing.h"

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

// The same two steps without a branch. x / 256 rounded with halves away
// from zero: for x >= 0 it is (x + 128) >> 8; for x < 0, with y = -x and
// y + 128 = 256 k + r (0 <= r < 256), the result -k equals
// floor((x + 127) / 256), since x + 127 = -256 k + (255 - r). The
// arithmetic shift x >> 31 is -1 for negative x and 0 otherwise, which
// picks 127 or 128. Estimates and coefficients stay far inside 32 bits:
// |36 x 2 x 32768| < 2^22.
inline std::int32_t round_256_fast(std::int32_t x) {
  return (x + 128 + (x >> 31)) >> 8;
}

inline coef refined(coef c, std::int32_t e, std::int32_t q) {
  std::int32_t d = static_cast<std::int32_t>(c) - e;
  std::int32_t m = d >> 31;
  std::int32_t magnitude = (d ^ m) - m;  // |d|
  return 2 * magnitude <= q ? static_cast<coef>(e) : c;
}

// Copies the row unless it is smoothed in place; true when the row needs
// smoothing and the table is usable, with the five steps in q.
bool prepare_row(decoder_state& st, component_info& comp, block_row above,
                 block_row current, block_row below, block_row output,
                 std::int32_t& n, std::int32_t q[5]) {
  n = comp.padded_width / 8;
  if (n <= 0) return false;
  if (output != current) duplicate_block_row(current, output, n);
  if (!above || !below || n < 3) return false;
  // The Huffman decoder rejects scans whose table is missing; stay safe
  // anyway and leave the row as copied.
  const int table_no = comp.quant_table_no;
  if (table_no < 0 || table_no > 3 || !st.quant_tables[table_no]) return false;
  // Zigzag entries 1..5 are the steps of natural positions 1, 8, 16, 9, 2.
  const std::int16_t* entry = st.quant_tables[table_no]->entry;
  for (int k = 0; k < 5; k++) q[k] = entry[k + 1];
  return true;
}

}  // namespace

void smooth_block_row(decoder_state& st, component_info& comp, block_row above,
                      block_row current, block_row below, block_row output) {
  std::int32_t n;
  std::int32_t q[5];
  if (!prepare_row(st, comp, above, current, below, output, n, q)) return;
  const std::int32_t q01 = q[0], q10 = q[1], q20 = q[2], q11 = q[3];
  const std::int32_t q02 = q[4];
  // current and output may be the same row: DC values are read, AC values
  // 1, 2, 8, 9 and 16 written, and no value is both. The rows above and
  // below enter only as their sum s and difference d per block:
  // e10 = 36 d(i), e11 = 5 (d(i-1) - d(i+1)), e20 = 9 (s(i) - 2 C(i)).
  const coef_block* __restrict a = above;
  const coef_block* __restrict b = below;
  const coef_block* c = current;
  coef_block* out = output;

  std::int32_t c0 = c[0][0], c1 = c[1][0];
  std::int32_t d0 = a[0][0] - b[0][0], d1 = a[1][0] - b[1][0];
  std::int32_t s1 = a[1][0] + b[1][0];
  for (std::int32_t i = 1; i < n - 1; i++) {
    const std::int32_t a2 = a[i + 1][0], b2 = b[i + 1][0];
    const std::int32_t c2 = c[i + 1][0];
    const std::int32_t d2 = a2 - b2, s2 = a2 + b2;
    coef* blk = out[i];
    const std::int32_t e01 = round_256_fast(36 * (c0 - c2));
    const std::int32_t e02 = round_256_fast(9 * (c0 + c2 - 2 * c1));
    const std::int32_t e10 = round_256_fast(36 * d1);
    const std::int32_t e11 = round_256_fast(5 * (d0 - d2));
    const std::int32_t e20 = round_256_fast(9 * (s1 - 2 * c1));
    blk[1] = refined(blk[1], e01, q01);
    blk[2] = refined(blk[2], e02, q02);
    blk[8] = refined(blk[8], e10, q10);
    blk[9] = refined(blk[9], e11, q11);
    blk[16] = refined(blk[16], e20, q20);
    c0 = c1, c1 = c2;
    d0 = d1, d1 = d2;
    s1 = s2;
  }
}

void smooth_block_row_plain(decoder_state& st, component_info& comp,
                            block_row above, block_row current, block_row below,
                            block_row output) {
  const std::int32_t n = comp.padded_width / 8;
  if (n <= 0) return;
  if (output != current) duplicate_block_row(current, output, n);
  if (!above || !below || n < 3) return;
  // The Huffman decoder rejects scans whose table is missing; stay safe
  // anyway and leave the row as copied.
  const int table_no = comp.quant_table_no;
  if (table_no < 0 || table_no > 3 || !st.quant_tables[table_no]) return;

  // Zigzag entries 1..5 are the steps of natural positions 1, 8, 16, 9, 2.
  const std::int16_t* q = st.quant_tables[table_no]->entry;
  const std::int32_t q01 = q[1], q10 = q[2], q20 = q[3], q11 = q[4];
  const std::int32_t q02 = q[5];

  const coef_block* a = above;
  const coef_block* c = current;  // may be output itself
  const coef_block* b = below;
  coef_block* out = output;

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
