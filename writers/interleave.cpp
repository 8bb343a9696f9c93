// Pixel interleaving: plane interleave (plain and AVX2) and mapped pixels.

#include "writers/interleave.h"

#include <cstring>

#if UNPIX_AVX2
#include <immintrin.h>
#endif

void interleave_planes_plain(const sample* first, const sample* second,
                             const sample* third, sample* out,
                             std::size_t width) {
  const sample* __restrict a = first;
  const sample* __restrict b = second;
  const sample* __restrict c = third;
  sample* __restrict o = out;
  for (std::size_t col = width; col > 0; col--) {
    *o++ = *a++;
    *o++ = *b++;
    *o++ = *c++;
  }
}

#if UNPIX_AVX2
namespace {

// Shuffle controls: masks[k][p] places the bytes of plane p that belong in
// output bytes 16k .. 16k + 15 of a 16-pixel step; -128 clears a byte.
struct shuffle_masks {
  alignas(16) signed char m[3][3][16];
};
constexpr shuffle_masks make_masks() {
  shuffle_masks s{};
  for (int k = 0; k < 3; k++)
    for (int p = 0; p < 3; p++)
      for (int t = 0; t < 16; t++) {
        const int byte = 16 * k + t;
        s.m[k][p][t] =
            static_cast<signed char>(byte % 3 == p ? byte / 3 : -128);
      }
  return s;
}
constexpr shuffle_masks masks = make_masks();

UNPIX_TARGET_AVX2 inline void interleave_16(const sample* a, const sample* b,
                                            const sample* c, sample* o,
                                            const __m128i (&m)[3][3]) {
  const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  const __m128i vc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
  for (int k = 0; k < 3; k++) {
    const __m128i v = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(va, m[k][0]),
                                                _mm_shuffle_epi8(vb, m[k][1])),
                                   _mm_shuffle_epi8(vc, m[k][2]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 16 * k), v);
  }
}

// 32 pixels: a 32-byte load of each plane holds pixels 0-15 in its low lane
// and 16-31 in its high lane, and output bytes 48-95 follow from pixels
// 16-31 as bytes 0-47 from pixels 0-15. So the SSSE3 shuffles on both lanes
// give r[k] = output bytes 16k .. 16k + 15 (low lane) and 48 + 16k ..
// 63 + 16k (high lane), and three lane permutes put the six 16-byte pieces
// in order: r0.lo r1.lo | r2.lo r0.hi | r1.hi r2.hi.
UNPIX_TARGET_AVX2 inline void interleave_32(const sample* a, const sample* b,
                                            const sample* c, sample* o,
                                            const __m256i (&m)[3][3]) {
  const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i vc = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
  __m256i r[3];
  for (int k = 0; k < 3; k++)
    r[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(va, m[k][0]),
                                           _mm256_shuffle_epi8(vb, m[k][1])),
                           _mm256_shuffle_epi8(vc, m[k][2]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o),
                      _mm256_permute2x128_si256(r[0], r[1], 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32),
                      _mm256_permute2x128_si256(r[2], r[0], 0x30));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 64),
                      _mm256_permute2x128_si256(r[1], r[2], 0x31));
}

// Rows of 16 to 31 pixels: the 16-pixel shuffles, the last step ending
// at the row's end; it rewrites some pixels of the step before with the
// same bytes.
UNPIX_TARGET_AVX2 void interleave_short_row(const sample* first,
                                            const sample* second,
                                            const sample* third, sample* out,
                                            std::size_t width) {
  __m128i m[3][3];
  for (int k = 0; k < 3; k++)
    for (int p = 0; p < 3; p++)
      m[k][p] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks.m[k][p]));
  interleave_16(first, second, third, out, m);
  const std::size_t col = width - 16;
  interleave_16(first + col, second + col, third + col, out + 3 * col, m);
}

}  // namespace

// Measured against the plain twin (doc/HACKING.md, "Measured gains"): 11 to 12
// times as fast; it saves 14 to 25 % of -P, -T and -P -b.
UNPIX_TARGET_AVX2 void interleave_planes_avx2(const sample* first,
                                              const sample* second,
                                              const sample* third, sample* out,
                                              std::size_t width) {
  if (width < 16) {
    interleave_planes_plain(first, second, third, out, width);
    return;
  }
  if (width < 32) {
    interleave_short_row(first, second, third, out, width);
    return;
  }
  __m256i m[3][3];
  for (int k = 0; k < 3; k++)
    for (int p = 0; p < 3; p++)
      m[k][p] = _mm256_broadcastsi128_si256(
          _mm_load_si128(reinterpret_cast<const __m128i*>(masks.m[k][p])));
  std::size_t col = 0;
  for (; col + 32 <= width; col += 32)
    interleave_32(first + col, second + col, third + col, out + 3 * col, m);
  // The last pixels as one more step ending at the row's end; it rewrites
  // some pixels of the step before with the same bytes.
  if (col < width) {
    col = width - 32;
    interleave_32(first + col, second + col, third + col, out + 3 * col, m);
  }
}
#endif

interleave_routine* interleave_planes(kernel_level level) {
  return pick_form<interleave_routine>(level, interleave_planes_plain, nullptr,
                                       UNPIX_AVX2_FORM(interleave_planes_avx2));
}

void expand_mapped_pixels(const sample* in, const mapped_pixel* map,
                          sample* out, std::size_t width) {
  if (width == 0) return;
  const sample* __restrict i = in;
  sample* __restrict o = out;
  // Each pixel stores its pad byte too, which the next pixel overwrites;
  // the last pixel stores three bytes, as the row ends there.
  for (std::size_t col = width - 1; col > 0; col--) {
    std::memcpy(o, map[*i++], 4);
    o += 3;
  }
  std::memcpy(o, map[*i], 3);
}
