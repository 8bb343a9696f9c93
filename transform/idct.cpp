// Integer inverse DCT: the transform in place (rows, then columns), the
// plain block-to-samples routine built on it, and its SSE2 and AVX2 forms
// for one block and for a row of blocks.

#include "transform/idct.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "decoder/coefficients.h"
#include "decoder/vector.h"

#if UNPIX_SSE2
#include <immintrin.h>
#endif

namespace {

// The arithmetic is that of 32-bit signed sums that wrap around; it is
// done in unsigned 32-bit values, where wrapping is defined, and turned
// back into signed values only for the rounding shifts.
using u32 = std::uint32_t;

constexpr u32 fix(std::int32_t c) { return static_cast<u32>(c); }

inline u32 widen(coef v) {
  return static_cast<u32>(static_cast<std::int32_t>(v));
}

// Rounding right shift of a wrapped 32-bit sum, stored as 16 bits.
template <int shift>
inline coef descale(u32 sum) {
  return static_cast<coef>(
      static_cast<std::int32_t>(sum + (u32{1} << (shift - 1))) >> shift);
}

// One 8-point transform on values stride apart; shift is 11 for rows
// and 18 for columns.
template <int shift, int stride>
inline void transform_line(coef* v) {
  u32 d0 = widen(v[0 * stride]), d1 = widen(v[1 * stride]);
  u32 d2 = widen(v[2 * stride]), d3 = widen(v[3 * stride]);
  u32 d4 = widen(v[4 * stride]), d5 = widen(v[5 * stride]);
  u32 d6 = widen(v[6 * stride]), d7 = widen(v[7 * stride]);

  // Even part.
  u32 a = (d2 + d6) * fix(4433);
  u32 e2 = a + d6 * fix(-15137);
  u32 e3 = a + d2 * fix(6270);
  u32 e0 = (d0 + d4) * fix(8192);
  u32 e1 = (d0 - d4) * fix(8192);
  u32 s0 = e0 + e3, s3 = e0 - e3;
  u32 s1 = e1 + e2, s2 = e1 - e2;

  // Odd part.
  u32 b1 = d7 + d1, b2 = d5 + d3, b3 = d7 + d3, b4 = d5 + d1;
  u32 b5 = (b3 + b4) * fix(9633);
  u32 m1 = b1 * fix(-7373);
  u32 m2 = b2 * fix(-20995);
  u32 m3 = b3 * fix(-16069) + b5;
  u32 m4 = b4 * fix(-3196) + b5;
  u32 q7 = d7 * fix(2446) + m1 + m3;
  u32 q5 = d5 * fix(16819) + m2 + m4;
  u32 q3 = d3 * fix(25172) + m2 + m3;
  u32 q1 = d1 * fix(12299) + m1 + m4;

  v[0 * stride] = descale<shift>(s0 + q1);
  v[7 * stride] = descale<shift>(s0 - q1);
  v[1 * stride] = descale<shift>(s1 + q3);
  v[6 * stride] = descale<shift>(s1 - q3);
  v[2 * stride] = descale<shift>(s2 + q5);
  v[5 * stride] = descale<shift>(s2 - q5);
  v[3 * stride] = descale<shift>(s3 + q7);
  v[4 * stride] = descale<shift>(s3 - q7);
}

}  // namespace

void inverse_dct(coef* block) {
  // Pass 1: rows. Without AC terms every value is d0 x 4.
  for (coef* row = block; row < block + 64; row += 8) {
    if ((row[1] | row[2] | row[3] | row[4] | row[5] | row[6] | row[7]) == 0) {
      coef dc = static_cast<coef>(widen(row[0]) << 2);
      for (int i = 0; i < 8; i++) row[i] = dc;
      continue;
    }
    transform_line<11, 1>(row);
  }
  // Pass 2: columns. Without AC terms every value is (d0 + 16) >> 5.
  for (coef* col = block; col < block + 8; col++) {
    if ((col[8] | col[16] | col[24] | col[32] | col[40] | col[48] | col[56]) ==
        0) {
      coef dc = static_cast<coef>((col[0] + 16) >> 5);
      for (int i = 0; i < 8; i++) col[8 * i] = dc;
      continue;
    }
    transform_line<18, 8>(col);
  }
}

namespace {

// Transform results from -384 to 383 reach the table (index -256..511 after
// the level shift); anything beyond is pulled to the nearest end first,
// which saturates it to 0 or 255 all the same.
inline sample clamp_sample(const sample* __restrict shifted, coef v) {
  return shifted[std::min<int>(std::max<int>(v, -384), 383)];
}

}  // namespace

void inverse_dct_to_samples_plain(const coef* block, sample_row* rows,
                                  std::int32_t column,
                                  const sample* clamp_table) {
  const sample* shifted = clamp_table + 128;  // entry v is for v + 128
  alignas(16) coef work[64];
  std::memcpy(work, block, sizeof(work));
  inverse_dct(work);
  const coef* w = work;
  for (int i = 0; i < 8; i++, w += 8) {
    sample* __restrict out = rows[i] + column;
    out[0] = clamp_sample(shifted, w[0]);
    out[1] = clamp_sample(shifted, w[1]);
    out[2] = clamp_sample(shifted, w[2]);
    out[3] = clamp_sample(shifted, w[3]);
    out[4] = clamp_sample(shifted, w[4]);
    out[5] = clamp_sample(shifted, w[5]);
    out[6] = clamp_sample(shifted, w[6]);
    out[7] = clamp_sample(shifted, w[7]);
  }
}

#if UNPIX_SSE2

namespace {

// The SSE2 form. Measured against the plain twin (doc/HACKING.md, "Measured
// gains"): the row routine 7.8 to 8.7 times as fast on photo-like blocks. With
// the AVX2 form it saves 48 to 49 % of whole -P and -T runs, 17 to 22 % of GIF
// and -q 256 -1; the AVX2 form's share is below.
//
// The vector transform computes every line in full: the shortcuts of
// inverse_dct give exactly what the full computation gives for a line
// without AC terms ((8192 d0 + 1024) >> 11 = 4 d0 and
// (8192 d0 + 131072) >> 18 = (d0 + 16) >> 5). It only leaves out what is
// known to be 0: a block without AC terms, or rows 4..7 without any
// coefficient.
//
// Each sum of inputs times a constant is rewritten as a sum of products
// of single inputs, so that _mm_madd_epi16 forms two products of 16-bit
// values and their sum in one step: a = 4433 (d2 + d6) makes
// e3 = 10703 d2 + 4433 d6 and e2 = 4433 d2 - 10704 d6; the odd part
// expands to four products per output. No constant is -32768, so no
// product pair overflows 32 bits; the further sums wrap modulo 2^32 like
// those of inverse_dct, and the same polynomial modulo 2^32 gives the
// same sum, whatever the order of the additions.

inline __m128i pair(int a, int b) {
  return _mm_set1_epi32(static_cast<int>(
      (static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16) |
      static_cast<std::uint16_t>(a)));
}

// One 8-point transform in each of four 32-bit lanes. p04 holds the
// interleaved 16-bit pairs (d0, d4) of the four lines, p26 (d2, d6), p13
// (d1, d3) and p57 (d5, d7); round is added to every output.
inline void transform4(__m128i p04, __m128i p26, __m128i p13, __m128i p57,
                       __m128i round, __m128i y[8]) {
  const __m128i e0 =
      _mm_add_epi32(_mm_madd_epi16(p04, pair(8192, 8192)), round);
  const __m128i e1 =
      _mm_add_epi32(_mm_madd_epi16(p04, pair(8192, -8192)), round);
  const __m128i e3 = _mm_madd_epi16(p26, pair(10703, 4433));
  const __m128i e2 = _mm_madd_epi16(p26, pair(4433, -10704));
  const __m128i s0 = _mm_add_epi32(e0, e3), s3 = _mm_sub_epi32(e0, e3);
  const __m128i s1 = _mm_add_epi32(e1, e2), s2 = _mm_sub_epi32(e1, e2);
  const __m128i q1 = _mm_add_epi32(_mm_madd_epi16(p13, pair(11363, 9633)),
                                   _mm_madd_epi16(p57, pair(6437, 2260)));
  const __m128i q3 = _mm_add_epi32(_mm_madd_epi16(p13, pair(9633, -2259)),
                                   _mm_madd_epi16(p57, pair(-11362, -6436)));
  const __m128i q5 = _mm_add_epi32(_mm_madd_epi16(p13, pair(6437, -11362)),
                                   _mm_madd_epi16(p57, pair(2261, 9633)));
  const __m128i q7 = _mm_add_epi32(_mm_madd_epi16(p13, pair(2260, -6436)),
                                   _mm_madd_epi16(p57, pair(9633, -11363)));
  y[0] = _mm_add_epi32(s0, q1);
  y[7] = _mm_sub_epi32(s0, q1);
  y[1] = _mm_add_epi32(s1, q3);
  y[6] = _mm_sub_epi32(s1, q3);
  y[2] = _mm_add_epi32(s2, q5);
  y[5] = _mm_sub_epi32(s2, q5);
  y[3] = _mm_add_epi32(s3, q7);
  y[4] = _mm_sub_epi32(s3, q7);
}

// transform4 for lines whose inputs d4..d7 are all 0: with p02 holding
// (d0, d2) and p13 (d1, d3), each even sum s0..s3 is one product pair
// (s0 = 8192 d0 + 10703 d2, s1 = 8192 d0 + 4433 d2) and each odd sum
// loses its (d5, d7) half.
inline void transform4_upper(__m128i p02, __m128i p13, __m128i round,
                             __m128i y[8]) {
  const __m128i s0 =
      _mm_add_epi32(_mm_madd_epi16(p02, pair(8192, 10703)), round);
  const __m128i s3 =
      _mm_add_epi32(_mm_madd_epi16(p02, pair(8192, -10703)), round);
  const __m128i s1 =
      _mm_add_epi32(_mm_madd_epi16(p02, pair(8192, 4433)), round);
  const __m128i s2 =
      _mm_add_epi32(_mm_madd_epi16(p02, pair(8192, -4433)), round);
  const __m128i q1 = _mm_madd_epi16(p13, pair(11363, 9633));
  const __m128i q3 = _mm_madd_epi16(p13, pair(9633, -2259));
  const __m128i q5 = _mm_madd_epi16(p13, pair(6437, -11362));
  const __m128i q7 = _mm_madd_epi16(p13, pair(2260, -6436));
  y[0] = _mm_add_epi32(s0, q1);
  y[7] = _mm_sub_epi32(s0, q1);
  y[1] = _mm_add_epi32(s1, q3);
  y[6] = _mm_sub_epi32(s1, q3);
  y[2] = _mm_add_epi32(s2, q5);
  y[5] = _mm_sub_epi32(s2, q5);
  y[3] = _mm_add_epi32(s3, q7);
  y[4] = _mm_sub_epi32(s3, q7);
}

// Eight 8-point transforms, one per 16-bit lane: d[k] holds input k of
// every line. lo and hi receive the 32-bit outputs of lanes 0..3 and 4..7.
inline void transform8(const __m128i d[8], __m128i round, __m128i lo[8],
                       __m128i hi[8]) {
  transform4(_mm_unpacklo_epi16(d[0], d[4]), _mm_unpacklo_epi16(d[2], d[6]),
             _mm_unpacklo_epi16(d[1], d[3]), _mm_unpacklo_epi16(d[5], d[7]),
             round, lo);
  transform4(_mm_unpackhi_epi16(d[0], d[4]), _mm_unpackhi_epi16(d[2], d[6]),
             _mm_unpackhi_epi16(d[1], d[3]), _mm_unpackhi_epi16(d[5], d[7]),
             round, hi);
}

// 8x8 transpose of 16-bit values: v[i] lane j becomes v[j] lane i.
inline void transpose(__m128i v[8]) {
  const __m128i t0 = _mm_unpacklo_epi16(v[0], v[1]);
  const __m128i t1 = _mm_unpackhi_epi16(v[0], v[1]);
  const __m128i t2 = _mm_unpacklo_epi16(v[2], v[3]);
  const __m128i t3 = _mm_unpackhi_epi16(v[2], v[3]);
  const __m128i t4 = _mm_unpacklo_epi16(v[4], v[5]);
  const __m128i t5 = _mm_unpackhi_epi16(v[4], v[5]);
  const __m128i t6 = _mm_unpacklo_epi16(v[6], v[7]);
  const __m128i t7 = _mm_unpackhi_epi16(v[6], v[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2);
  const __m128i u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3);
  const __m128i u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6);
  const __m128i u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7);
  const __m128i u7 = _mm_unpackhi_epi32(t5, t7);
  v[0] = _mm_unpacklo_epi64(u0, u4);
  v[1] = _mm_unpackhi_epi64(u0, u4);
  v[2] = _mm_unpacklo_epi64(u1, u5);
  v[3] = _mm_unpackhi_epi64(u1, u5);
  v[4] = _mm_unpacklo_epi64(u2, u6);
  v[5] = _mm_unpackhi_epi64(u2, u6);
  v[6] = _mm_unpacklo_epi64(u3, u7);
  v[7] = _mm_unpackhi_epi64(u3, u7);
}

// Low 16 bits of (sum >> 11), sign-extended: bits 11..26 of the sum are
// bits 16..31 of (sum << 5). Truncates like the 16-bit store of the row
// pass; a saturating pack alone would not.
inline __m128i row_pass_store(__m128i lo, __m128i hi) {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(lo, 5), 16),
                         _mm_srai_epi32(_mm_slli_epi32(hi, 5), 16));
}

// sum >> 18 of a 32-bit sum lies in -8192..8191, so the saturating pack
// keeps it exactly; + 128 stays inside 16 bits, and the unsigned
// saturating pack then limits to 0..255 as the clamping table does.
inline __m128i column_pass_store(__m128i lo, __m128i hi) {
  return _mm_add_epi16(
      _mm_packs_epi32(_mm_srai_epi32(lo, 18), _mm_srai_epi32(hi, 18)),
      _mm_set1_epi16(128));
}

inline void store_two_rows(__m128i a, __m128i b, sample* first,
                           sample* second) {
  const __m128i bytes = _mm_packus_epi16(a, b);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(first), bytes);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(second),
                   _mm_unpackhi_epi64(bytes, bytes));
}

}  // namespace

void inverse_dct_to_samples_sse2(const coef* block, sample_row* rows,
                                 std::int32_t column, const sample*) {
  __m128i v[8];
  for (int i = 0; i < 8; i++)
    v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * i));

  // Without AC terms the row pass leaves row 0 at the low 16 bits of
  // dc x 4 and the other rows at 0; every column then gives
  // (row 0 value + 16) >> 5, which lies in -1024..1023.
  const __m128i zero = _mm_setzero_si128();
  const __m128i lower =
      _mm_or_si128(_mm_or_si128(v[4], v[5]), _mm_or_si128(v[6], v[7]));
  const bool lower_zero =
      _mm_movemask_epi8(_mm_cmpeq_epi8(lower, zero)) == 0xFFFF;
  __m128i ac =
      _mm_and_si128(v[0], _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
  ac = _mm_or_si128(ac, _mm_or_si128(v[1], _mm_or_si128(v[2], v[3])));
  if (lower_zero && _mm_movemask_epi8(_mm_cmpeq_epi8(ac, zero)) == 0xFFFF) {
    const int dc = static_cast<coef>(
        static_cast<std::uint16_t>(static_cast<std::uint16_t>(block[0]) << 2));
    const int value = std::clamp(((dc + 16) >> 5) + 128, 0, 255);
    const __m128i fill = _mm_set1_epi8(static_cast<char>(value));
    for (int i = 0; i < 8; i++)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[i] + column), fill);
    return;
  }

  // Pass 1: lanes are rows, so the columns come first.
  __m128i lo[8], hi[8];
  transpose(v);
  if (lower_zero) {
    // Rows 4..7 have no coefficients: their row-pass values are
    // (0 + 1024) >> 11 = 0, so the column pass sees d4..d7 = 0.
    transform4(_mm_unpacklo_epi16(v[0], v[4]), _mm_unpacklo_epi16(v[2], v[6]),
               _mm_unpacklo_epi16(v[1], v[3]), _mm_unpacklo_epi16(v[5], v[7]),
               _mm_set1_epi32(1024), lo);
    for (int k = 0; k < 8; k++) v[k] = row_pass_store(lo[k], zero);
    transpose(v);
    const __m128i round = _mm_set1_epi32(131072);
    transform4_upper(_mm_unpacklo_epi16(v[0], v[2]),
                     _mm_unpacklo_epi16(v[1], v[3]), round, lo);
    transform4_upper(_mm_unpackhi_epi16(v[0], v[2]),
                     _mm_unpackhi_epi16(v[1], v[3]), round, hi);
  } else {
    transform8(v, _mm_set1_epi32(1024), lo, hi);
    for (int k = 0; k < 8; k++) v[k] = row_pass_store(lo[k], hi[k]);
    // Pass 2: lanes are columns; output k is sample row k.
    transpose(v);
    transform8(v, _mm_set1_epi32(131072), lo, hi);
  }
  for (int k = 0; k < 8; k += 2)
    store_two_rows(column_pass_store(lo[k], hi[k]),
                   column_pass_store(lo[k + 1], hi[k + 1]), rows[k] + column,
                   rows[k + 1] + column);
}

void inverse_dct_row_to_samples_sse2(const coef_block* blocks,
                                     std::int32_t count, sample_row* rows,
                                     const sample* clamp_table) {
  for (std::int32_t b = 0; b < count; b++)
    inverse_dct_to_samples_sse2(blocks[b], rows, 8 * b, clamp_table);
}

void inverse_dct_zigzag_row_to_samples_sse2(const coef_block* blocks,
                                            std::int32_t count,
                                            sample_row* rows,
                                            const sample* clamp_table,
                                            const quant_table& table) {
  // A few blocks at a time through a buffer that stays in the first-level
  // cache; their stores are done before the transform loads them again.
  constexpr std::int32_t chunk = 8;
  alignas(16) coef_block work[chunk];
  for (std::int32_t b = 0; b < count; b += chunk) {
    const std::int32_t n = std::min(chunk, count - b);
    dequantize_store_blocks_sse2(blocks + b, work, n, table);
    sample_row at[8];
    for (int i = 0; i < 8; i++) at[i] = rows[i] + 8 * b;
    inverse_dct_row_to_samples_sse2(work, n, at, clamp_table);
  }
}

#endif

#if UNPIX_AVX2

namespace {

// The AVX2 form. Measured against the SSE2 form (doc/HACKING.md, "Measured
// gains"): the row routine 1.4 to 1.6 times as fast on photo-like blocks; it
// saves 4 to 6 % of -P, -T and -P -b on a 4:2:0 photo, 8 to 12 % on a 4:4:4
// one, 1 to 3 % of GIF and -q 256 -1.
//
// The 256-bit form does eight lines at once in 32-bit lanes, with the
// product pairs of the SSE2 form. The lanes hold the lines in the order
// 0, 4, 2, 6 | 1, 3, 5, 7: then the row pass leaves, for every column,
// the values of rows 0 and 4 and of rows 2 and 6 next to each other in
// the low half, and those of rows 1 and 3 and of rows 5 and 7 in the high
// half, which are the pairs that the column pass multiplies. The column
// pass's lanes hold the columns in the order 0, 2, 4, 6 | 1, 3, 5, 7.

UNPIX_TARGET_AVX2 inline __m256i pair8(int a, int b) {
  return _mm256_set1_epi32(static_cast<int>(
      (static_cast<std::uint32_t>(static_cast<std::uint16_t>(b)) << 16) |
      static_cast<std::uint16_t>(a)));
}

// One 8-point transform in each of eight 32-bit lanes, as transform4.
// With upper set, the inputs d4..d7 of every line are 0 (p57 is not
// read, and p04 and p26 hold 0 in their high halves).
template <bool upper>
UNPIX_TARGET_AVX2 inline void transform8x(__m256i p04, __m256i p26, __m256i p13,
                                          __m256i p57, __m256i round,
                                          __m256i y[8]) {
  const __m256i e0 =
      _mm256_add_epi32(_mm256_madd_epi16(p04, pair8(8192, 8192)), round);
  const __m256i e1 =
      upper ? e0
            : _mm256_add_epi32(_mm256_madd_epi16(p04, pair8(8192, -8192)),
                               round);
  const __m256i e3 = _mm256_madd_epi16(p26, pair8(10703, 4433));
  const __m256i e2 = _mm256_madd_epi16(p26, pair8(4433, -10704));
  const __m256i s0 = _mm256_add_epi32(e0, e3), s3 = _mm256_sub_epi32(e0, e3);
  const __m256i s1 = _mm256_add_epi32(e1, e2), s2 = _mm256_sub_epi32(e1, e2);
  __m256i q1 = _mm256_madd_epi16(p13, pair8(11363, 9633));
  __m256i q3 = _mm256_madd_epi16(p13, pair8(9633, -2259));
  __m256i q5 = _mm256_madd_epi16(p13, pair8(6437, -11362));
  __m256i q7 = _mm256_madd_epi16(p13, pair8(2260, -6436));
  if (!upper) {
    q1 = _mm256_add_epi32(q1, _mm256_madd_epi16(p57, pair8(6437, 2260)));
    q3 = _mm256_add_epi32(q3, _mm256_madd_epi16(p57, pair8(-11362, -6436)));
    q5 = _mm256_add_epi32(q5, _mm256_madd_epi16(p57, pair8(2261, 9633)));
    q7 = _mm256_add_epi32(q7, _mm256_madd_epi16(p57, pair8(9633, -11363)));
  }
  y[0] = _mm256_add_epi32(s0, q1);
  y[7] = _mm256_sub_epi32(s0, q1);
  y[1] = _mm256_add_epi32(s1, q3);
  y[6] = _mm256_sub_epi32(s1, q3);
  y[2] = _mm256_add_epi32(s2, q5);
  y[5] = _mm256_sub_epi32(s2, q5);
  y[3] = _mm256_add_epi32(s3, q7);
  y[4] = _mm256_sub_epi32(s3, q7);
}

// The transform's input, the row pass's pairs: a0 holds rows 0 | 1 of the
// block (one row in each 128-bit half), a1 rows 4 | 3, a2 rows 2 | 5 and
// a3 rows 6 | 7, each row in the order d0, d4, d2, d6, d1, d3, d5, d7, so
// that its 32-bit parts are (d0, d4), (d2, d6), (d1, d3) and (d5, d7).
// With upper set, rows 4..7 are 0.
template <bool upper>
UNPIX_TARGET_AVX2 inline __attribute__((always_inline)) void idct_avx2(
    __m256i a0, __m256i a1, __m256i a2, __m256i a3, sample_row* rows,
    std::int32_t column) {
  // Row pass: a 4 x 4 transpose of 32-bit parts gathers each pair of all
  // lines.
  const __m256i t0 = _mm256_unpacklo_epi32(a0, a1);
  const __m256i t1 = _mm256_unpackhi_epi32(a0, a1);
  const __m256i t2 = _mm256_unpacklo_epi32(a2, a3);
  const __m256i t3 = _mm256_unpackhi_epi32(a2, a3);
  __m256i y[8];
  transform8x<false>(
      _mm256_unpacklo_epi64(t0, t2), _mm256_unpackhi_epi64(t0, t2),
      _mm256_unpacklo_epi64(t1, t3), _mm256_unpackhi_epi64(t1, t3),
      _mm256_set1_epi32(1024), y);

  // The row pass's 16-bit store (as row_pass_store), two columns c and
  // c + 4 per register: its low half holds the pairs (0, 4) and (2, 6) of
  // column c and then of column c + 4, its high half the pairs (1, 3) and
  // (5, 7).
  __m256i b[4];
  for (int c = 0; c < 4; c++)
    b[c] = _mm256_packs_epi32(
        _mm256_srai_epi32(_mm256_slli_epi32(y[c], 5), 16),
        _mm256_srai_epi32(_mm256_slli_epi32(y[c + 4], 5), 16));
  const __m256i c0 = _mm256_permute2x128_si256(b[0], b[1], 0x20);
  const __m256i c1 = _mm256_permute2x128_si256(b[2], b[3], 0x20);
  const __m256i u0 = _mm256_unpacklo_epi32(c0, c1);
  const __m256i u1 = _mm256_unpackhi_epi32(c0, c1);
  const __m256i d0 = _mm256_permute2x128_si256(b[0], b[1], 0x31);
  const __m256i d1 = _mm256_permute2x128_si256(b[2], b[3], 0x31);
  const __m256i v0 = _mm256_unpacklo_epi32(d0, d1);
  const __m256i v1 = _mm256_unpackhi_epi32(d0, d1);
  // With upper set, rows 4..7 of the block are 0, and so are their
  // row-pass values.
  transform8x<upper>(
      _mm256_unpacklo_epi64(u0, u1), _mm256_unpackhi_epi64(u0, u1),
      _mm256_unpacklo_epi64(v0, v1),
      upper ? _mm256_setzero_si256() : _mm256_unpackhi_epi64(v0, v1),
      _mm256_set1_epi32(131072), y);

  // Column pass stores, as column_pass_store: y[k] is sample row k with
  // the even columns in its low half and the odd ones in its high half;
  // interleaving the bytes of the two halves puts them in order.
  const __m256i level = _mm256_set1_epi16(128);
  for (int k = 0; k < 8; k += 4) {
    const __m256i w01 = _mm256_add_epi16(
        _mm256_packs_epi32(_mm256_srai_epi32(y[k], 18),
                           _mm256_srai_epi32(y[k + 1], 18)),
        level);
    const __m256i w23 = _mm256_add_epi16(
        _mm256_packs_epi32(_mm256_srai_epi32(y[k + 2], 18),
                           _mm256_srai_epi32(y[k + 3], 18)),
        level);
    const __m256i bytes = _mm256_packus_epi16(w01, w23);
    const __m128i even = _mm256_castsi256_si128(bytes);
    const __m128i odd = _mm256_extracti128_si256(bytes, 1);
    const __m128i first = _mm_unpacklo_epi8(even, odd);   // rows k, k + 1
    const __m128i second = _mm_unpackhi_epi8(even, odd);  // rows k + 2, k + 3
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[k] + column), first);
    _mm_storeh_pd(reinterpret_cast<double*>(rows[k + 1] + column),
                  _mm_castsi128_pd(first));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[k + 2] + column), second);
    _mm_storeh_pd(reinterpret_cast<double*>(rows[k + 3] + column),
                  _mm_castsi128_pd(second));
  }
}

// A block without AC terms, as in inverse_dct_to_samples: every sample is
// ((low 16 bits of dc x 4) + 16) >> 5, level-shifted and limited.
inline void fill_dc_block(coef dc_value, sample_row* rows,
                          std::int32_t column) {
  const int dc = static_cast<coef>(
      static_cast<std::uint16_t>(static_cast<std::uint16_t>(dc_value) << 2));
  const int value = std::clamp(((dc + 16) >> 5) + 128, 0, 255);
  const __m128i fill = _mm_set1_epi8(static_cast<char>(value));
  for (int i = 0; i < 8; i++)
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows[i] + column), fill);
}

UNPIX_TARGET_AVX2 inline __m256i all_but_first_entry() {
  return _mm256_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                           -1, -1, -1);
}

// One block as inverse_dct_to_samples, with 256-bit vectors.
UNPIX_TARGET_AVX2 inline __attribute__((always_inline)) void block_avx2(
    const coef* block, sample_row* rows, std::int32_t column) {
  const __m256i* p = reinterpret_cast<const __m256i*>(block);
  const __m256i r01 = _mm256_loadu_si256(p);
  const __m256i r23 = _mm256_loadu_si256(p + 1);
  const __m256i r45 = _mm256_loadu_si256(p + 2);
  const __m256i r67 = _mm256_loadu_si256(p + 3);
  const __m256i lower = _mm256_or_si256(r45, r67);
  const __m256i ac =
      _mm256_or_si256(_mm256_or_si256(lower, r23),
                      _mm256_and_si256(r01, all_but_first_entry()));
  if (_mm256_testz_si256(ac, ac)) {
    fill_dc_block(block[0], rows, column);
    return;
  }
  // Each 128-bit half holds one row d0..d7; the byte shuffle puts it in
  // the order the transform takes, after the blends have paired the rows.
  const __m256i order =
      _mm256_setr_epi8(0, 1, 8, 9, 4, 5, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                       0, 1, 8, 9, 4, 5, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  const __m256i a0 = _mm256_shuffle_epi8(r01, order);  // rows 0 | 1
  const __m256i a1 =
      _mm256_shuffle_epi8(_mm256_blend_epi32(r45, r23, 0xF0), order);  // 4 | 3
  const __m256i a2 =
      _mm256_shuffle_epi8(_mm256_blend_epi32(r23, r45, 0xF0), order);  // 2 | 5
  const __m256i a3 = _mm256_shuffle_epi8(r67, order);  // rows 6 | 7
  if (_mm256_testz_si256(lower, lower))
    idct_avx2<true>(a0, a1, a2, a3, rows, column);
  else
    idct_avx2<false>(a0, a1, a2, a3, rows, column);
}

// The store-row form. Measured against dequantization (the SSE2 form, with
// the mask) followed by the AVX2 row routine (doc/HACKING.md, "Measured
// gains"): 2.5 to 2.75 times as fast on photo-like blocks, 4 to 5 times on
// DC-only and dense ones; progressive -P runs 7 % fewer instructions.
//
// The transform's input straight from a block of the coefficient store.
// Source s holds zigzag entries 8s..8s+7 in both 128-bit halves;
// mask[j][s] moves those of them that belong in the transform's input
// register j (a0..a3 of idct_avx2) to their places and zeroes every other
// byte (0x80). Each register takes five to eight of the sources (uses).
struct zigzag_gather {
  alignas(32) std::uint8_t mask[4][8][32] = {};
  bool uses[4][8] = {};
  constexpr zigzag_gather() {
    constexpr int row_of[4][2] = {{0, 1}, {4, 3}, {2, 5}, {6, 7}};
    constexpr int column_of[8] = {0, 4, 2, 6, 1, 3, 5, 7};
    int zigzag_of[64] = {};
    for (int k = 0; k < 64; k++) zigzag_of[zigzag.natural[k]] = k;
    for (auto& per_register : mask)
      for (auto& per_source : per_register)
        for (std::uint8_t& byte : per_source) byte = 0x80;
    for (int j = 0; j < 4; j++)
      for (int half = 0; half < 2; half++)
        for (int e = 0; e < 8; e++) {
          const int k = zigzag_of[8 * row_of[j][half] + column_of[e]];
          const int at = 16 * half + 2 * e;
          mask[j][k / 8][at] = static_cast<std::uint8_t>(2 * (k % 8));
          mask[j][k / 8][at + 1] = static_cast<std::uint8_t>(2 * (k % 8) + 1);
          uses[j][k / 8] = true;
        }
  }
};
constexpr zigzag_gather gather_tables;

template <int j, int sources = 8>
UNPIX_TARGET_AVX2 inline __attribute__((always_inline)) __m256i gather_input(
    const __m256i (&source)[8]) {
  __m256i a = _mm256_setzero_si256();
#pragma GCC unroll 8
  for (int s = 0; s < sources; s++)
    if (gather_tables.uses[j][s])
      a = _mm256_or_si256(
          a, _mm256_shuffle_epi8(
                 source[s], _mm256_load_si256(reinterpret_cast<const __m256i*>(
                                gather_tables.mask[j][s]))));
  return a;
}

// The 64 entries of a block (or table) in zigzag order as the transform's
// input registers.
template <int sources = 8>
UNPIX_TARGET_AVX2 inline __attribute__((always_inline)) void gather_block(
    const coef* zigzag_entries, __m256i a[4]) {
  __m256i source[8];
  for (int s = 0; s < sources; s++)
    source[s] = _mm256_broadcastsi128_si256(_mm_loadu_si128(
        reinterpret_cast<const __m128i*>(zigzag_entries + 8 * s)));
  a[0] = gather_input<0, sources>(source);
  a[1] = gather_input<1, sources>(source);
  a[2] = gather_input<2, sources>(source);
  a[3] = gather_input<3, sources>(source);
}

// One block of the store: the coefficients gathered into the transform's
// input and multiplied there by the table, gathered the same way (steps),
// which gives the dequantized block's input in its 16 bits. A block whose
// quantized coefficients are 0 beyond the DC (or in rows 4..7) takes the
// shortcut that the dequantized block would take; where a product alone
// is 0 in 16 bits the full transform gives the same samples. A block with
// nothing beyond zigzag entry 15 (most of them in photos) is gathered
// from its first two sources only: 5 shuffles instead of 24.
UNPIX_TARGET_AVX2 inline __attribute__((always_inline)) void zigzag_block_avx2(
    const coef* block, const __m256i (&steps)[4], coef dc_step,
    sample_row* rows, std::int32_t column) {
  const __m256i* p = reinterpret_cast<const __m256i*>(block);
  const __m256i beyond_16 = _mm256_or_si256(
      _mm256_loadu_si256(p + 1),
      _mm256_or_si256(_mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)));
  const __m256i ac = _mm256_or_si256(
      _mm256_and_si256(_mm256_loadu_si256(p), all_but_first_entry()),
      beyond_16);
  if (_mm256_testz_si256(ac, ac)) {
    fill_dc_block(static_cast<coef>(block[0] * dc_step), rows, column);
    return;
  }
  __m256i a[4];
  if (_mm256_testz_si256(beyond_16, beyond_16))
    gather_block<2>(block, a);
  else
    gather_block(block, a);
  for (int j = 0; j < 4; j++) a[j] = _mm256_mullo_epi16(a[j], steps[j]);
  // Rows 4 | 5 from a1 and a2, rows 6 | 7 in a3.
  const __m256i lower =
      _mm256_or_si256(_mm256_blend_epi32(a[1], a[2], 0xF0), a[3]);
  if (_mm256_testz_si256(lower, lower))
    idct_avx2<true>(a[0], a[1], a[2], a[3], rows, column);
  else
    idct_avx2<false>(a[0], a[1], a[2], a[3], rows, column);
}

}  // namespace

UNPIX_TARGET_AVX2 void inverse_dct_to_samples_avx2(const coef* block,
                                                   sample_row* rows,
                                                   std::int32_t column,
                                                   const sample*) {
  block_avx2(block, rows, column);
}

UNPIX_TARGET_AVX2 void inverse_dct_row_to_samples_avx2(const coef_block* blocks,
                                                       std::int32_t count,
                                                       sample_row* rows,
                                                       const sample*) {
  // The row pointers in a local list that no sample store can change, so
  // that they need not be read again for every block.
  sample* out[8];
  for (int i = 0; i < 8; i++) out[i] = rows[i];
  for (std::int32_t b = 0; b < count; b++) block_avx2(blocks[b], out, 8 * b);
}

UNPIX_TARGET_AVX2 void inverse_dct_zigzag_row_to_samples_avx2(
    const coef_block* blocks, std::int32_t count, sample_row* rows,
    const sample*, const quant_table& table) {
  sample* out[8];
  for (int i = 0; i < 8; i++) out[i] = rows[i];
  __m256i steps[4];
  gather_block(table.entry, steps);
  const coef dc_step = table.entry[0];
  for (std::int32_t b = 0; b < count; b++)
    zigzag_block_avx2(blocks[b], steps, dc_step, out, 8 * b);
}

#endif

void inverse_dct_row_to_samples_plain(const coef_block* blocks,
                                      std::int32_t count, sample_row* rows,
                                      const sample* clamp_table) {
  for (std::int32_t b = 0; b < count; b++)
    inverse_dct_to_samples_plain(blocks[b], rows, 8 * b, clamp_table);
}

void inverse_dct_zigzag_row_to_samples_plain(const coef_block* blocks,
                                             std::int32_t count,
                                             sample_row* rows,
                                             const sample* clamp_table,
                                             const quant_table& table) {
  for (std::int32_t b = 0; b < count; b++) {
    coef_block work[1];
    dequantize_store_blocks_plain(blocks + b, work, 1, table);
    inverse_dct_to_samples_plain(work[0], rows, 8 * b, clamp_table);
  }
}

idct_block_routine* inverse_dct_to_samples(kernel_level level) {
  return pick_form(level, inverse_dct_to_samples_plain,
                   UNPIX_SSE2_FORM(inverse_dct_to_samples_sse2),
                   UNPIX_AVX2_FORM(inverse_dct_to_samples_avx2));
}

idct_row_routine* inverse_dct_row_to_samples(kernel_level level) {
  return pick_form(level, inverse_dct_row_to_samples_plain,
                   UNPIX_SSE2_FORM(inverse_dct_row_to_samples_sse2),
                   UNPIX_AVX2_FORM(inverse_dct_row_to_samples_avx2));
}

idct_zigzag_row_routine* inverse_dct_zigzag_row_to_samples(kernel_level level) {
  return pick_form(level, inverse_dct_zigzag_row_to_samples_plain,
                   UNPIX_SSE2_FORM(inverse_dct_zigzag_row_to_samples_sse2),
                   UNPIX_AVX2_FORM(inverse_dct_zigzag_row_to_samples_avx2));
}
