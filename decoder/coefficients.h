// Which coefficients of a block are nonzero, as a 64-bit mask: bit i for
// entry i of the block, in whatever order the block holds them. Used by the
// progressive decoder's look-up form (to find a band's nonzero
// coefficients) and by the SSE2 form of the coefficient driver's
// dequantization (to dequantize only those). The SSE2 form and the plain
// twin give the same mask; a test compares them.
#pragma once

#include <cstdint>

#include "decoder/state.h"
#include "decoder/vector.h"

#if UNPIX_SSE2
#include <emmintrin.h>
#endif

inline std::uint64_t nonzero_coefficients_plain(const coef* block) {
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; i++)
    mask |= static_cast<std::uint64_t>(block[i] != 0) << i;
  return mask;
}

#if UNPIX_SSE2
inline std::uint64_t nonzero_coefficients_sse2(const coef* block) {
  const __m128i zero = _mm_setzero_si128();
  std::uint64_t mask = 0;
  for (int i = 0; i < 64; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i));
    __m128i b =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + i + 8));
    // 0xFF bytes where a coefficient is zero, in block order.
    __m128i zeros =
        _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    std::uint32_t is_zero =
        static_cast<std::uint32_t>(_mm_movemask_epi8(zeros));
    mask |= static_cast<std::uint64_t>(~is_zero & 0xFFFFu) << i;
  }
  return mask;
}
#endif
