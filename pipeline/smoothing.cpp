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
#include "decoder/vector.h"

#if UNPIX_SSE2
#include <immintrin.h>
#endif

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

// The table the component's coefficients were dequantized with: for a
// progressive frame the copy taken at the component's first scan, else the
// one its table number names. Null when there is none: the entropy
// decoders reject scans whose table is missing; stay safe anyway and leave
// the row as copied.
const quant_table* table_of(const decoder_state& st,
                            const component_info& comp) {
  if (comp.first_scan_quant) return comp.first_scan_quant;
  const int table_no = comp.quant_table_no;
  if (table_no < 0 || table_no > 3) return nullptr;
  return st.quant_tables[table_no];
}

#if UNPIX_SSE2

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
  const quant_table* table = table_of(st, comp);
  if (!table) return false;
  // Zigzag entries 1..5 are the steps of natural positions 1, 8, 16, 9, 2.
  const std::int16_t* entry = table->entry;
  for (int k = 0; k < 5; k++) q[k] = entry[k + 1];
  return true;
}

// Blocks first .. end - 1 of a row (first >= 1, end <= blocks - 1), one
// at a time. current and output may be the same row: DC values are read,
// AC values 1, 2, 8, 9 and 16 written, and no value is both. The rows
// above and below enter only as their sum s and difference d per block:
// e10 = 36 d(i), e11 = 5 (d(i-1) - d(i+1)), e20 = 9 (s(i) - 2 C(i)).
void smooth_blocks_scalar(const coef_block* __restrict a,
                          const coef_block* __restrict b, const coef_block* c,
                          coef_block* out, const std::int32_t q[5],
                          std::int32_t first, std::int32_t end) {
  if (first >= end) return;
  const std::int32_t q01 = q[0], q10 = q[1], q20 = q[2], q11 = q[3];
  const std::int32_t q02 = q[4];
  std::int32_t c0 = c[first - 1][0], c1 = c[first][0];
  std::int32_t d0 = a[first - 1][0] - b[first - 1][0];
  std::int32_t d1 = a[first][0] - b[first][0];
  std::int32_t s1 = a[first][0] + b[first][0];
  for (std::int32_t i = first; i < end; i++) {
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

// Four blocks at a time in 32-bit lanes, lane k for block i + k; returns
// the first block left for the scalar loop. The DC values come in four at
// a time (blocks i + 1 .. i + 4) and the vectors one and two blocks to
// the left are joined from the previous four. Estimates fit 16 bits
// (|36 x 65535| / 256 = 9216 at most), so they are packed two kinds to a
// vector and tested in 16-bit lanes: 2 |c - e| <= q holds exactly when
// |c - e| <= q >> 1, for negative q too, and the saturated difference
// keeps a too-large |c - e| too large.
inline __m128i round_256_sse2(__m128i x) {
  const __m128i half = _mm_set1_epi32(128);
  return _mm_srai_epi32(
      _mm_add_epi32(_mm_add_epi32(x, half), _mm_srai_epi32(x, 31)), 8);
}

inline __m128i times_36(__m128i x) {
  return _mm_add_epi32(_mm_slli_epi32(x, 5), _mm_slli_epi32(x, 2));
}
inline __m128i times_9(__m128i x) {
  return _mm_add_epi32(_mm_slli_epi32(x, 3), x);
}
inline __m128i times_5(__m128i x) {
  return _mm_add_epi32(_mm_slli_epi32(x, 2), x);
}

// Lanes [p2, p3, v0, v1] and [p3, v0, v1, v2] of previous p and new v.
inline __m128i two_left(__m128i p, __m128i v) {
  return _mm_or_si128(_mm_srli_si128(p, 8), _mm_slli_si128(v, 8));
}
inline __m128i one_left(__m128i p, __m128i v) {
  return _mm_or_si128(_mm_srli_si128(p, 12), _mm_slli_si128(v, 4));
}

// e where |c - e| <= half_q, else c, in 16-bit lanes.
inline __m128i refined_sse2(__m128i c, __m128i e, __m128i half_q) {
  __m128i d = _mm_subs_epi16(c, e);
  __m128i magnitude = _mm_max_epi16(d, _mm_subs_epi16(_mm_setzero_si128(), d));
  __m128i keep = _mm_cmpgt_epi16(magnitude, half_q);
  return _mm_or_si128(_mm_and_si128(keep, c), _mm_andnot_si128(keep, e));
}

inline __m128i dc_of(const coef_block* row, std::int32_t i) {
  return _mm_setr_epi32(row[i][0], row[i + 1][0], row[i + 2][0], row[i + 3][0]);
}

std::int32_t smooth_blocks_sse2(const coef_block* __restrict a,
                                const coef_block* __restrict b,
                                const coef_block* c, coef_block* out,
                                const std::int32_t q[5], std::int32_t end) {
  std::int32_t i = 1;
  if (i + 4 > end) return i;
  auto halves = [&](int x, int y) {
    return _mm_setr_epi16(
        static_cast<short>(q[x] >> 1), static_cast<short>(q[x] >> 1),
        static_cast<short>(q[x] >> 1), static_cast<short>(q[x] >> 1),
        static_cast<short>(q[y] >> 1), static_cast<short>(q[y] >> 1),
        static_cast<short>(q[y] >> 1), static_cast<short>(q[y] >> 1));
  };
  // Steps of positions 1 and 2, 8 and 9, 16 (zigzag entries 1, 5; 2, 4; 3).
  const __m128i q_1_2 = halves(0, 4), q_8_9 = halves(1, 3);
  const __m128i q_16 = halves(2, 2);
  // Lanes 2 and 3 of the "previous four": blocks 0 and 1.
  __m128i prev_c = _mm_setr_epi32(0, 0, c[0][0], c[1][0]);
  __m128i prev_d = _mm_setr_epi32(0, 0, a[0][0] - b[0][0], a[1][0] - b[1][0]);
  __m128i prev_s = _mm_setr_epi32(0, 0, a[0][0] + b[0][0], a[1][0] + b[1][0]);
  for (; i + 4 <= end; i += 4) {
    const __m128i ap = dc_of(a, i + 1), bp = dc_of(b, i + 1);
    const __m128i cp = dc_of(c, i + 1);  // blocks i + 1 .. i + 4
    const __m128i dp = _mm_sub_epi32(ap, bp), sp = _mm_add_epi32(ap, bp);
    const __m128i cm = two_left(prev_c, cp), c0 = one_left(prev_c, cp);
    const __m128i dm = two_left(prev_d, dp), d0 = one_left(prev_d, dp);
    const __m128i s0 = one_left(prev_s, sp);
    prev_c = cp, prev_d = dp, prev_s = sp;
    const __m128i twice_c0 = _mm_add_epi32(c0, c0);
    const __m128i e01 = round_256_sse2(times_36(_mm_sub_epi32(cm, cp)));
    const __m128i e02 =
        round_256_sse2(times_9(_mm_sub_epi32(_mm_add_epi32(cm, cp), twice_c0)));
    const __m128i e10 = round_256_sse2(times_36(d0));
    const __m128i e11 = round_256_sse2(times_5(_mm_sub_epi32(dm, dp)));
    const __m128i e20 = round_256_sse2(times_9(_mm_sub_epi32(s0, twice_c0)));
    coef* k0 = out[i];
    coef* k1 = out[i + 1];
    coef* k2 = out[i + 2];
    coef* k3 = out[i + 3];
    const __m128i v_1_2 =
        _mm_setr_epi16(k0[1], k1[1], k2[1], k3[1], k0[2], k1[2], k2[2], k3[2]);
    const __m128i v_8_9 =
        _mm_setr_epi16(k0[8], k1[8], k2[8], k3[8], k0[9], k1[9], k2[9], k3[9]);
    const __m128i v_16 =
        _mm_setr_epi16(k0[16], k1[16], k2[16], k3[16], 0, 0, 0, 0);
    const __m128i r_1_2 = refined_sse2(v_1_2, _mm_packs_epi32(e01, e02), q_1_2);
    const __m128i r_8_9 = refined_sse2(v_8_9, _mm_packs_epi32(e10, e11), q_8_9);
    const __m128i r_16 = refined_sse2(v_16, _mm_packs_epi32(e20, e20), q_16);
    k0[1] = static_cast<coef>(_mm_extract_epi16(r_1_2, 0));
    k1[1] = static_cast<coef>(_mm_extract_epi16(r_1_2, 1));
    k2[1] = static_cast<coef>(_mm_extract_epi16(r_1_2, 2));
    k3[1] = static_cast<coef>(_mm_extract_epi16(r_1_2, 3));
    k0[2] = static_cast<coef>(_mm_extract_epi16(r_1_2, 4));
    k1[2] = static_cast<coef>(_mm_extract_epi16(r_1_2, 5));
    k2[2] = static_cast<coef>(_mm_extract_epi16(r_1_2, 6));
    k3[2] = static_cast<coef>(_mm_extract_epi16(r_1_2, 7));
    k0[8] = static_cast<coef>(_mm_extract_epi16(r_8_9, 0));
    k1[8] = static_cast<coef>(_mm_extract_epi16(r_8_9, 1));
    k2[8] = static_cast<coef>(_mm_extract_epi16(r_8_9, 2));
    k3[8] = static_cast<coef>(_mm_extract_epi16(r_8_9, 3));
    k0[9] = static_cast<coef>(_mm_extract_epi16(r_8_9, 4));
    k1[9] = static_cast<coef>(_mm_extract_epi16(r_8_9, 5));
    k2[9] = static_cast<coef>(_mm_extract_epi16(r_8_9, 6));
    k3[9] = static_cast<coef>(_mm_extract_epi16(r_8_9, 7));
    k0[16] = static_cast<coef>(_mm_extract_epi16(r_16, 0));
    k1[16] = static_cast<coef>(_mm_extract_epi16(r_16, 1));
    k2[16] = static_cast<coef>(_mm_extract_epi16(r_16, 2));
    k3[16] = static_cast<coef>(_mm_extract_epi16(r_16, 3));
  }
  return i;
}

#endif

}  // namespace

void smooth_block_row_plain(decoder_state& st, component_info& comp,
                            block_row above, block_row current, block_row below,
                            block_row output) {
  const std::int32_t n = comp.padded_width / 8;
  if (n <= 0) return;
  if (output != current) duplicate_block_row(current, output, n);
  if (!above || !below || n < 3) return;
  const quant_table* table = table_of(st, comp);
  if (!table) return;

  // Zigzag entries 1..5 are the steps of natural positions 1, 8, 16, 9, 2.
  const std::int16_t* q = table->entry;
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

#if UNPIX_SSE2

// Measured against the plain twin (doc/HACKING.md, "Measured gains"): twice as
// fast (the twin's benchmark row includes a copy); it saves 3 to 5 % of -P -b
// on a 4:2:0 photo and 6 to 10 % on a 4:4:4 one (13 to 19 % in paired
// runs).
//
// Four blocks at a time with SSE2, the rest one at a time without
// branches.
void smooth_block_row_sse2(decoder_state& st, component_info& comp,
                           block_row above, block_row current, block_row below,
                           block_row output) {
  std::int32_t n;
  std::int32_t q[5];
  if (!prepare_row(st, comp, above, current, below, output, n, q)) return;
  const std::int32_t i =
      smooth_blocks_sse2(above, below, current, output, q, n - 1);
  smooth_blocks_scalar(above, below, current, output, q, i, n - 1);
}

#endif

smooth_routine* smooth_block_row(kernel_level level) {
  return pick_form(level, smooth_block_row_plain,
                   UNPIX_SSE2_FORM(smooth_block_row_sse2), nullptr);
}

void select_smoothing(decoder_state& st) {
  st.stage_methods->smooth_blocks = smooth_block_row(image_kernel_level());
}
