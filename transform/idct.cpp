// Integer inverse DCT: row pass, then column pass, in place.

#include "transform/idct.h"

#include <cstdint>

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
