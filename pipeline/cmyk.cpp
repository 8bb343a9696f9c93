// Four-component colour conversion (CMYK, YCCK) to RGB or grey. A CMYK row
// goes through one row routine. YCCK rows go in slices of up to
// slice_width pixels through the image's YCbCr conversion (the form of its
// kernel level, one call per slice) into a small workspace on the stack,
// and each slice then through the row routine, which inverts r, g and b.
// The row routine has a plain form and SSE2 and AVX2 forms, which compute
// ink_multiply and the luminance in 16-bit lanes with the same results.

#include "pipeline/cmyk.h"

#include <algorithm>

#include "decoder/vector.h"

#if UNPIX_SSE2
#include <immintrin.h>
#endif

namespace {

struct cmyk_module {
  convert_routine* ycc_rgb = nullptr;  // YCCK: Y, Cb, Cr to r, g, b
};
cmyk_module km;

constexpr std::int32_t slice_width = 256;

// Y = 0.299 R + 0.587 G + 0.114 B in 16 fraction bits, rounded once, as
// for RGB data.
inline sample luminance(int r, int g, int b) {
  return static_cast<sample>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
}

inline sample scaled(int x, int k) {
  return static_cast<sample>(ink_multiply(x, k));
}

// One row of n pixels: the first three samples of each pixel (C, M, Y; or,
// with `inverted`, r, g, b taken as 255 minus themselves) scaled by the
// fourth (K), stored as R, G and B, or with `gray` as their luminance in
// out_r alone (out_g and out_b are then not written).
using ink_row_routine = void(const sample* in_c, const sample* in_m,
                             const sample* in_y, const sample* in_k,
                             sample* out_r, sample* out_g, sample* out_b,
                             std::int32_t n);

// The plain twin; restrict-qualified rows, so that the compiler may keep
// several pixels in one register.
template <bool inverted, bool gray>
void ink_row_plain(const sample* __restrict in_c, const sample* __restrict in_m,
                   const sample* __restrict in_y, const sample* __restrict in_k,
                   sample* __restrict out_r, sample* __restrict out_g,
                   sample* __restrict out_b, std::int32_t n) {
  constexpr int flip = inverted ? 255 : 0;
  for (std::int32_t x = 0; x < n; x++) {
    const int k = in_k[x];
    const sample r = scaled(flip ^ in_c[x], k);
    const sample g = scaled(flip ^ in_m[x], k);
    const sample b = scaled(flip ^ in_y[x], k);
    if constexpr (gray) {
      out_r[x] = luminance(r, g, b);
    } else {
      out_r[x] = r;
      out_g[x] = g;
      out_b[x] = b;
    }
  }
}

#if UNPIX_SSE2

// In 16-bit lanes holding 0..255: x k + 128 stays below 65536, so the low
// half of the product is exact, and (t + (t >> 8)) >> 8 is the high half
// of t * 257.
inline __m128i ink_multiply_sse2(__m128i x, __m128i k) {
  const __m128i t = _mm_add_epi16(_mm_mullo_epi16(x, k), _mm_set1_epi16(128));
  return _mm_mulhi_epu16(t, _mm_set1_epi16(257));
}

// The luminance of 16-bit lanes: 38470 G = 65536 G - 27066 G, so
// Y = G + ((19595 R - 27066 G + 7471 B + 32768) >> 16), the shift
// arithmetic; the bracket is two _mm_madd_epi16, of (R, G) with
// (19595, -27066) and of (B, 2) with (7471, 16384).
inline __m128i luminance_sse2(__m128i r, __m128i g, __m128i b) {
  const __m128i rg = _mm_set1_epi32(
      static_cast<int>((static_cast<unsigned>(-27066 & 0xFFFF) << 16) | 19595));
  const __m128i b_half = _mm_set1_epi32((16384 << 16) | 7471);
  const __m128i twos = _mm_set1_epi16(2);
  const __m128i lo =
      _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(r, g), rg),
                    _mm_madd_epi16(_mm_unpacklo_epi16(b, twos), b_half));
  const __m128i hi =
      _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(r, g), rg),
                    _mm_madd_epi16(_mm_unpackhi_epi16(b, twos), b_half));
  return _mm_add_epi16(
      g, _mm_packs_epi32(_mm_srai_epi32(lo, 16), _mm_srai_epi32(hi, 16)));
}

// 16 pixels of ink_row_plain.
template <bool inverted, bool gray>
inline void ink_16(const sample* in_c, const sample* in_m, const sample* in_y,
                   const sample* in_k, sample* out_r, sample* out_g,
                   sample* out_b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i flip = inverted ? _mm_set1_epi8(-1) : zero;
  const __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_k));
  const __m128i k_lo = _mm_unpacklo_epi8(k, zero);
  const __m128i k_hi = _mm_unpackhi_epi8(k, zero);
  const sample* in[3] = {in_c, in_m, in_y};
  __m128i lo[3], hi[3];
  for (int i = 0; i < 3; i++) {
    const __m128i v = _mm_xor_si128(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(in[i])), flip);
    lo[i] = ink_multiply_sse2(_mm_unpacklo_epi8(v, zero), k_lo);
    hi[i] = ink_multiply_sse2(_mm_unpackhi_epi8(v, zero), k_hi);
  }
  if constexpr (gray) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_r),
                     _mm_packus_epi16(luminance_sse2(lo[0], lo[1], lo[2]),
                                      luminance_sse2(hi[0], hi[1], hi[2])));
  } else {
    sample* out[3] = {out_r, out_g, out_b};
    for (int i = 0; i < 3; i++)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out[i]),
                       _mm_packus_epi16(lo[i], hi[i]));
  }
}

// Groups of 16 pixels, then the rest of the row in the plain form.
template <bool inverted, bool gray>
void ink_row_sse2(const sample* in_c, const sample* in_m, const sample* in_y,
                  const sample* in_k, sample* out_r, sample* out_g,
                  sample* out_b, std::int32_t n) {
  std::int32_t x = 0;
  for (; x + 16 <= n; x += 16)
    ink_16<inverted, gray>(in_c + x, in_m + x, in_y + x, in_k + x, out_r + x,
                           out_g + x, out_b + x);
  ink_row_plain<inverted, gray>(in_c + x, in_m + x, in_y + x, in_k + x,
                                out_r + x, out_g + x, out_b + x, n - x);
}

#endif

#if UNPIX_AVX2

UNPIX_TARGET_AVX2 inline __m256i ink_multiply_avx2(__m256i x, __m256i k) {
  const __m256i t =
      _mm256_add_epi16(_mm256_mullo_epi16(x, k), _mm256_set1_epi16(128));
  return _mm256_mulhi_epu16(t, _mm256_set1_epi16(257));
}

UNPIX_TARGET_AVX2 inline __m256i luminance_avx2(__m256i r, __m256i g,
                                                __m256i b) {
  const __m256i rg = _mm256_set1_epi32(
      static_cast<int>((static_cast<unsigned>(-27066 & 0xFFFF) << 16) | 19595));
  const __m256i b_half = _mm256_set1_epi32((16384 << 16) | 7471);
  const __m256i twos = _mm256_set1_epi16(2);
  const __m256i lo = _mm256_add_epi32(
      _mm256_madd_epi16(_mm256_unpacklo_epi16(r, g), rg),
      _mm256_madd_epi16(_mm256_unpacklo_epi16(b, twos), b_half));
  const __m256i hi = _mm256_add_epi32(
      _mm256_madd_epi16(_mm256_unpackhi_epi16(r, g), rg),
      _mm256_madd_epi16(_mm256_unpackhi_epi16(b, twos), b_half));
  return _mm256_add_epi16(g, _mm256_packs_epi32(_mm256_srai_epi32(lo, 16),
                                                _mm256_srai_epi32(hi, 16)));
}

// ink_16 on 32 pixels. Widening the bytes of each 128-bit half to 16 bits
// and packing them back in the same half keeps every pixel in its place.
template <bool inverted, bool gray>
UNPIX_TARGET_AVX2 inline void ink_32(const sample* in_c, const sample* in_m,
                                     const sample* in_y, const sample* in_k,
                                     sample* out_r, sample* out_g,
                                     sample* out_b) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i flip = inverted ? _mm256_set1_epi8(-1) : zero;
  const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in_k));
  const __m256i k_lo = _mm256_unpacklo_epi8(k, zero);
  const __m256i k_hi = _mm256_unpackhi_epi8(k, zero);
  const sample* in[3] = {in_c, in_m, in_y};
  __m256i lo[3], hi[3];
  for (int i = 0; i < 3; i++) {
    const __m256i v = _mm256_xor_si256(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[i])), flip);
    lo[i] = ink_multiply_avx2(_mm256_unpacklo_epi8(v, zero), k_lo);
    hi[i] = ink_multiply_avx2(_mm256_unpackhi_epi8(v, zero), k_hi);
  }
  if constexpr (gray) {
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(out_r),
        _mm256_packus_epi16(luminance_avx2(lo[0], lo[1], lo[2]),
                            luminance_avx2(hi[0], hi[1], hi[2])));
  } else {
    sample* out[3] = {out_r, out_g, out_b};
    for (int i = 0; i < 3; i++)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[i]),
                          _mm256_packus_epi16(lo[i], hi[i]));
  }
}

// Groups of 32 pixels, then one group of 16 and the rest of the row as
// ink_row_sse2 does.
template <bool inverted, bool gray>
UNPIX_TARGET_AVX2 void ink_row_avx2(const sample* in_c, const sample* in_m,
                                    const sample* in_y, const sample* in_k,
                                    sample* out_r, sample* out_g, sample* out_b,
                                    std::int32_t n) {
  std::int32_t x = 0;
  for (; x + 32 <= n; x += 32)
    ink_32<inverted, gray>(in_c + x, in_m + x, in_y + x, in_k + x, out_r + x,
                           out_g + x, out_b + x);
  if (x + 16 <= n) {
    ink_16<inverted, gray>(in_c + x, in_m + x, in_y + x, in_k + x, out_r + x,
                           out_g + x, out_b + x);
    x += 16;
  }
  ink_row_plain<inverted, gray>(in_c + x, in_m + x, in_y + x, in_k + x,
                                out_r + x, out_g + x, out_b + x, n - x);
}

#endif

// convert_colors for CMYK (ycck false) or YCCK, with the given row
// routine. For grey output, out_g and out_b point at the grey row too, so
// that every pointer the row routine steps is a real row.
template <ink_row_routine* row, bool ycck, bool gray>
void ink_rows([[maybe_unused]] decoder_state& st, int num_rows,
              std::int32_t num_cols, sample_image input, sample_image output) {
  for (int r = 0; r < num_rows; r++) {
    sample* const out_r = output[0][r];
    sample* const out_g = gray ? out_r : output[1][r];
    sample* const out_b = gray ? out_r : output[2][r];
    if constexpr (ycck) {
      sample rgb[3][slice_width];
      sample_row rgb_rows[3] = {rgb[0], rgb[1], rgb[2]};
      sample_array rgb_view[3] = {&rgb_rows[0], &rgb_rows[1], &rgb_rows[2]};
      for (std::int32_t x = 0; x < num_cols; x += slice_width) {
        const std::int32_t n = std::min(slice_width, num_cols - x);
        sample_row ycc_rows[3] = {input[0][r] + x, input[1][r] + x,
                                  input[2][r] + x};
        sample_array ycc_view[3] = {&ycc_rows[0], &ycc_rows[1], &ycc_rows[2]};
        km.ycc_rgb(st, 1, n, ycc_view, rgb_view);
        row(rgb[0], rgb[1], rgb[2], input[3][r] + x, out_r + x, out_g + x,
            out_b + x, n);
      }
    } else {
      row(input[0][r], input[1][r], input[2][r], input[3][r], out_r, out_g,
          out_b, num_cols);
    }
  }
}

// The conversion of the level's form.
template <bool ycck, bool gray>
convert_routine* ink_conversion(kernel_level level) {
  return pick_form(
      level, ink_rows<ink_row_plain<ycck, gray>, ycck, gray>,
      UNPIX_SSE2_FORM((ink_rows<ink_row_sse2<ycck, gray>, ycck, gray>)),
      UNPIX_AVX2_FORM((ink_rows<ink_row_avx2<ycck, gray>, ycck, gray>)));
}

}  // namespace

void select_cmyk_conversion(decoder_state& st, convert_routine* ycc_rgb,
                            stage_routine* ycc_init) {
  km = {};
  decoder_methods& m = *st.stage_methods;
  const kernel_level level = image_kernel_level();
  const bool gray = st.output_colorspace == colorspace_grayscale;
  st.converted_components = gray ? 1 : 3;
  if (st.source_colorspace == colorspace_ycck) {
    km.ycc_rgb = ycc_rgb;
    m.init_color_converter = ycc_init;
    m.convert_colors = gray ? ink_conversion<true, true>(level)
                            : ink_conversion<true, false>(level);
  } else {
    m.convert_colors = gray ? ink_conversion<false, true>(level)
                            : ink_conversion<false, false>(level);
  }
}
