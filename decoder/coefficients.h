// Blocks of quantized coefficients in zigzag order, as the coefficient
// store of a progressive frame keeps them: which entries are nonzero, where
// each entry belongs in natural order, and the dequantization into natural
// order.
//
// The nonzero mask is a 64-bit mask: bit i for entry i of the block, in
// whatever order the block holds them. Used by the progressive decoder's
// look-up form (to find a band's nonzero coefficients) and by the SSE2 form
// of the dequantization (to dequantize only those). The SSE2 form and the
// plain twin give the same mask; a test compares them.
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

// Natural position of the k-th coefficient of the zigzag sequence: the
// walk over the block's anti-diagonals, alternately up and down.
struct zigzag_walk {
  std::int16_t natural[64] = {};
  constexpr zigzag_walk() {
    int k = 0;
    for (int d = 0; d < 15; d++)
      for (int i = 0; i <= d; i++) {
        int row = d % 2 ? i : d - i;
        int col = d - row;
        if (row < 8 && col < 8)
          natural[k++] = static_cast<std::int16_t>(8 * row + col);
      }
  }
};
inline constexpr zigzag_walk zigzag;

// The dequantization of n stored blocks (quantized coefficients in zigzag
// order) into natural order: the k-th coefficient times entry k of the
// table, stored in 16 bits as the sequential decoder stores it. The plain
// form works on every coefficient, the SSE2 form only on the nonzero ones,
// found with the mask; both give the same blocks, and a test compares them.
using dequantize_routine = void(const coef_block* in, coef_block* out,
                                std::int32_t n, const quant_table& table);

inline void dequantize_store_blocks_plain(const coef_block* in, coef_block* out,
                                          std::int32_t n,
                                          const quant_table& table) {
  const std::int16_t* q = table.entry;
  for (std::int32_t b = 0; b < n; b++)
    for (int k = 0; k < 64; k++)
      out[b][zigzag.natural[k]] = static_cast<coef>(in[b][k] * q[k]);
}

#if UNPIX_SSE2
inline void dequantize_store_blocks_sse2(const coef_block* in, coef_block* out,
                                         std::int32_t n,
                                         const quant_table& table) {
  const std::int16_t* q = table.entry;
  for (std::int32_t b = 0; b < n; b++) {
    const coef* from = in[b];
    coef* to = out[b];
    for (int i = 0; i < 64; i++) to[i] = 0;
    for (std::uint64_t m = nonzero_coefficients_sse2(from); m; m &= m - 1) {
      const int k = __builtin_ctzll(m);
      to[zigzag.natural[k]] = static_cast<coef>(from[k] * q[k]);
    }
  }
}
#endif
