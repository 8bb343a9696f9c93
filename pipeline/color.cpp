// Colour conversion: YCbCr to RGB by table lookup in fixed point, luminance
// for grayscale output (extracted, or computed from RGB data), CMYK and
// YCCK to RGB or grey (pipeline/cmyk.cpp), or a plain copy. The selector
// checks source_colorspace against component_count and output_colorspace,
// sets converted_components and output_components and
// installs init_color_converter, convert_colors and term_color_converter.
// State: the four YCbCr tables (small-object pool), rebuilt by
// init_color_converter.

#include "pipeline/color.h"

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/vector.h"
#include "pipeline/cmyk.h"

#if UNPIX_SSE2
#include <immintrin.h>
#endif

namespace {

struct color_module {
  // Indexed by a chrominance sample. cr_to_r and cb_to_b are rounded
  // offsets; the green tables keep 16 fraction bits, cb_to_g carries the
  // rounding half, so both green parts are summed before one rounding.
  const std::int32_t* cr_to_r = nullptr;
  const std::int32_t* cb_to_b = nullptr;
  const std::int32_t* cr_to_g = nullptr;
  const std::int32_t* cb_to_g = nullptr;
};
color_module cm;

std::int32_t* alloc_table(decoder_state& st) {
  return static_cast<std::int32_t*>(
      st.sys_methods->alloc_small(256 * sizeof(std::int32_t)));
}

void init_ycc_rgb(decoder_state& st) {
  cm = {};
  std::int32_t* cr_r = alloc_table(st);
  std::int32_t* cb_b = alloc_table(st);
  std::int32_t* cr_g = alloc_table(st);
  std::int32_t* cb_g = alloc_table(st);
  for (std::int32_t i = 0; i < 256; i++) {
    const std::int32_t x2 = 2 * i - 255;  // twice (sample - 127.5)
    cr_r[i] = (45941 * x2 + 32768) >> 16;
    cb_b[i] = (58065 * x2 + 32768) >> 16;
    cr_g[i] = -23401 * x2;
    cb_g[i] = -11277 * x2 + 32768;
  }
  cm.cr_to_r = cr_r;
  cm.cb_to_b = cb_b;
  cm.cr_to_g = cr_g;
  cm.cb_to_g = cb_g;
}

#if UNPIX_SSE2

// 16 pixels at once, in 16-bit lanes, without the tables: with
// x2 = 2 x sample - 255, cr_to_r is (45941 x2 + 32768) >> 16, and
// 45941 x2 = -19595 x2 + 65536 x2, so the entry is
// ((-19595 x2 + 32768) >> 16) + x2; likewise 58065 = 65536 - 7471 for
// cb_to_b. Each bracket is one _mm_madd_epi16 of the pair (x2, 2) with
// (constant, 16384); green is one madd of (x2 of cb, x2 of cr) with
// (-11277, -23401) plus 32768, shifted once, as the tables sum it. y plus
// any offset lies in -226..481, and the unsigned saturating pack limits it
// to 0..255 as the clamping table does.
inline void ycc_rgb_16(const sample* in_y, const sample* in_cb,
                       const sample* in_cr, sample* out_r, sample* out_g,
                       sample* out_b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i k255 = _mm_set1_epi16(255);
  const __m128i twos = _mm_set1_epi16(2);
  const __m128i red = _mm_set1_epi32((16384 << 16) | (-19595 & 0xFFFF));
  const __m128i blue = _mm_set1_epi32((16384 << 16) | (-7471 & 0xFFFF));
  const __m128i green = _mm_set1_epi32(static_cast<int>(
      (static_cast<unsigned>(-23401 & 0xFFFF) << 16) | (-11277 & 0xFFFF)));
  const __m128i half = _mm_set1_epi32(32768);
  const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_y));
  const __m128i cb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_cb));
  const __m128i cr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_cr));
  __m128i r[2], g[2], b[2];
  for (int h = 0; h < 2; h++) {
    const __m128i y16 =
        h ? _mm_unpackhi_epi8(y, zero) : _mm_unpacklo_epi8(y, zero);
    const __m128i cb16 =
        h ? _mm_unpackhi_epi8(cb, zero) : _mm_unpacklo_epi8(cb, zero);
    const __m128i cr16 =
        h ? _mm_unpackhi_epi8(cr, zero) : _mm_unpacklo_epi8(cr, zero);
    const __m128i x2cb = _mm_sub_epi16(_mm_add_epi16(cb16, cb16), k255);
    const __m128i x2cr = _mm_sub_epi16(_mm_add_epi16(cr16, cr16), k255);
    const __m128i rr = _mm_packs_epi32(
        _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x2cr, twos), red), 16),
        _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x2cr, twos), red),
                       16));
    const __m128i bb = _mm_packs_epi32(
        _mm_srai_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x2cb, twos), blue),
                       16),
        _mm_srai_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x2cb, twos), blue),
                       16));
    const __m128i gg = _mm_packs_epi32(
        _mm_srai_epi32(
            _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(x2cb, x2cr), green),
                          half),
            16),
        _mm_srai_epi32(
            _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(x2cb, x2cr), green),
                          half),
            16));
    r[h] = _mm_add_epi16(y16, _mm_add_epi16(rr, x2cr));
    g[h] = _mm_add_epi16(y16, gg);
    b[h] = _mm_add_epi16(y16, _mm_add_epi16(bb, x2cb));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out_r),
                   _mm_packus_epi16(r[0], r[1]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out_g),
                   _mm_packus_epi16(g[0], g[1]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out_b),
                   _mm_packus_epi16(b[0], b[1]));
}

#endif

// Columns c .. num_cols - 1 of row r through the tables: the plain form's
// whole row, and the rest of the row after a vector form's groups.
inline void ycc_rgb_row_tail(const sample* __restrict clamp, sample_image input,
                             sample_image output, int r, std::int32_t c,
                             std::int32_t num_cols) {
  const std::int32_t* __restrict cr_r = cm.cr_to_r;
  const std::int32_t* __restrict cb_b = cm.cb_to_b;
  const std::int32_t* __restrict cr_g = cm.cr_to_g;
  const std::int32_t* __restrict cb_g = cm.cb_to_g;
  const sample* __restrict in_y = input[0][r];
  const sample* __restrict in_cb = input[1][r];
  const sample* __restrict in_cr = input[2][r];
  sample* __restrict out_r = output[0][r];
  sample* __restrict out_g = output[1][r];
  sample* __restrict out_b = output[2][r];
  for (; c < num_cols; c++) {
    const int y = in_y[c], cb = in_cb[c], cr = in_cr[c];
    out_r[c] = clamp[y + cr_r[cr]];
    out_g[c] = clamp[y + ((cb_g[cb] + cr_g[cr]) >> 16)];
    out_b[c] = clamp[y + cb_b[cb]];
  }
}

// The plain twin: every pixel through the tables.
void ycc_rgb_convert_plain(decoder_state& st, int num_rows,
                           std::int32_t num_cols, sample_image input,
                           sample_image output) {
  for (int r = 0; r < num_rows; r++)
    ycc_rgb_row_tail(st.clamp_table, input, output, r, 0, num_cols);
}

#if UNPIX_SSE2

// Groups of 16 pixels with SSE2, the rest of each row through the tables.
// Measured against the plain twin (doc/HACKING.md, "Measured gains"): 5.5
// to 5.9 times as fast. With the AVX2 form it saves 34 to 41 % of -P, -T and -P
// -b, 17 % of -q 256 -1 (GIF converts only its colormap); the AVX2 form's share
// is given with it.
void ycc_rgb_convert_sse2(decoder_state& st, int num_rows,
                          std::int32_t num_cols, sample_image input,
                          sample_image output) {
  for (int r = 0; r < num_rows; r++) {
    std::int32_t c = 0;
    for (; c + 16 <= num_cols; c += 16)
      ycc_rgb_16(input[0][r] + c, input[1][r] + c, input[2][r] + c,
                 output[0][r] + c, output[1][r] + c, output[2][r] + c);
    ycc_rgb_row_tail(st.clamp_table, input, output, r, c, num_cols);
  }
}

#endif

#if UNPIX_AVX2

// ycc_rgb_16 on 32 pixels with 256-bit vectors. Widening the bytes of
// each 128-bit half to 16 bits and packing them back in the same half
// keeps every pixel in its place. Green is summed as in ycc_rgb_16; red
// and blue take one rounding high multiply each: _mm256_mulhrs_epi16
// gives (22970 x2 + 16384) >> 15, and 2 x 22970 = 45941 - 1, so this
// differs from (45941 x2 + 32768) >> 16 only where a multiple of 65536
// falls between 45941 x2 + 32768 - x2 and 45941 x2 + 32768; for none of
// the 256 values of x2 does one (likewise 29032 for 58065 and cb_to_b), as
// the exhaustive comparison test shows.
UNPIX_TARGET_AVX2 inline void ycc_rgb_32(const sample* in_y,
                                         const sample* in_cb,
                                         const sample* in_cr, sample* out_r,
                                         sample* out_g, sample* out_b) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i k255 = _mm256_set1_epi16(255);
  const __m256i red = _mm256_set1_epi16(22970);
  const __m256i blue = _mm256_set1_epi16(29032);
  const __m256i green = _mm256_set1_epi32(static_cast<int>(
      (static_cast<unsigned>(-23401 & 0xFFFF) << 16) | (-11277 & 0xFFFF)));
  const __m256i half = _mm256_set1_epi32(32768);
  const __m256i y =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in_y));
  const __m256i cb =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in_cb));
  const __m256i cr =
      _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in_cr));
  __m256i r[2], g[2], b[2];
  for (int h = 0; h < 2; h++) {
    const __m256i y16 =
        h ? _mm256_unpackhi_epi8(y, zero) : _mm256_unpacklo_epi8(y, zero);
    const __m256i cb16 =
        h ? _mm256_unpackhi_epi8(cb, zero) : _mm256_unpacklo_epi8(cb, zero);
    const __m256i cr16 =
        h ? _mm256_unpackhi_epi8(cr, zero) : _mm256_unpacklo_epi8(cr, zero);
    const __m256i x2cb = _mm256_sub_epi16(_mm256_add_epi16(cb16, cb16), k255);
    const __m256i x2cr = _mm256_sub_epi16(_mm256_add_epi16(cr16, cr16), k255);
    const __m256i gg = _mm256_packs_epi32(
        _mm256_srai_epi32(
            _mm256_add_epi32(
                _mm256_madd_epi16(_mm256_unpacklo_epi16(x2cb, x2cr), green),
                half),
            16),
        _mm256_srai_epi32(
            _mm256_add_epi32(
                _mm256_madd_epi16(_mm256_unpackhi_epi16(x2cb, x2cr), green),
                half),
            16));
    r[h] = _mm256_add_epi16(y16, _mm256_mulhrs_epi16(x2cr, red));
    g[h] = _mm256_add_epi16(y16, gg);
    b[h] = _mm256_add_epi16(y16, _mm256_mulhrs_epi16(x2cb, blue));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_r),
                      _mm256_packus_epi16(r[0], r[1]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_g),
                      _mm256_packus_epi16(g[0], g[1]));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out_b),
                      _mm256_packus_epi16(b[0], b[1]));
}

// Groups of 32 pixels with AVX2, then one group of 16 and the rest of the
// row as ycc_rgb_convert_sse2 does. Measured against the SSE2 form
// (doc/HACKING.md, "Measured gains"): 2.3 to 3.0 times as fast; it saves 8 to
// 10 % of -P, -T and -P -b, 2 to 3 % of -q 256 -1.
UNPIX_TARGET_AVX2 void ycc_rgb_convert_avx2(decoder_state& st, int num_rows,
                                            std::int32_t num_cols,
                                            sample_image input,
                                            sample_image output) {
  for (int r = 0; r < num_rows; r++) {
    std::int32_t c = 0;
    for (; c + 32 <= num_cols; c += 32)
      ycc_rgb_32(input[0][r] + c, input[1][r] + c, input[2][r] + c,
                 output[0][r] + c, output[1][r] + c, output[2][r] + c);
    if (c + 16 <= num_cols) {
      ycc_rgb_16(input[0][r] + c, input[1][r] + c, input[2][r] + c,
                 output[0][r] + c, output[1][r] + c, output[2][r] + c);
      c += 16;
    }
    ycc_rgb_row_tail(st.clamp_table, input, output, r, c, num_cols);
  }
}

#endif

void grayscale_convert(decoder_state&, int num_rows, std::int32_t num_cols,
                       sample_image input, sample_image output) {
  duplicate_sample_rows(input[0], 0, output[0], 0, num_rows, num_cols);
}

// Luminance from RGB data: Y = 0.299 R + 0.587 G + 0.114 B, in 16 fraction
// bits (19595 + 38470 + 7471 = 65536), rounded once. The largest sum,
// 65536 x 255 + 32768, fits 32 bits, so no clamping is needed.
void rgb_gray_convert(decoder_state&, int num_rows, std::int32_t num_cols,
                      sample_image input, sample_image output) {
  for (int r = 0; r < num_rows; r++) {
    const sample* __restrict in_r = input[0][r];
    const sample* __restrict in_g = input[1][r];
    const sample* __restrict in_b = input[2][r];
    sample* __restrict out = output[0][r];
    for (std::int32_t c = 0; c < num_cols; c++)
      out[c] = static_cast<sample>(
          (19595 * in_r[c] + 38470 * in_g[c] + 7471 * in_b[c] + 32768) >> 16);
  }
}

void copy_convert(decoder_state& st, int num_rows, std::int32_t num_cols,
                  sample_image input, sample_image output) {
  for (int ci = 0; ci < st.component_count; ci++)
    duplicate_sample_rows(input[ci], 0, output[ci], 0, num_rows, num_cols);
}

// Four-component data with RGB or grey output: the CMYK and YCCK
// conversions.
bool converts_inks(const decoder_state& st) {
  return (st.source_colorspace == colorspace_four_component ||
          st.source_colorspace == colorspace_ycck) &&
         (st.output_colorspace == colorspace_grayscale ||
          st.output_colorspace == colorspace_rgb);
}

}  // namespace

void select_color_converter(decoder_state& st) {
  const std::int32_t source = st.source_colorspace;
  const int count = st.component_count;
  switch (source) {
    case colorspace_grayscale:
      if (count != 1) fail(st, "Bogus JPEG colorspace");
      break;
    case colorspace_rgb:
    case colorspace_ycbcr:
    case colorspace_ids_145:
      if (count != 3) fail(st, "Bogus JPEG colorspace");
      break;
    case colorspace_four_component:
    case colorspace_ycck:
      if (count != 4) fail(st, "Bogus JPEG colorspace");
      break;
    default:
      fail(st, "Unsupported JPEG colorspace");
  }

  decoder_methods& m = *st.stage_methods;
  m.init_color_converter = do_nothing;
  m.term_color_converter = do_nothing;
  const std::int32_t wanted = st.output_colorspace;
  // The YCbCr conversion of the image's kernel level, for YCbCr and YCCK.
  convert_routine* const ycc_rgb = pick_form(
      image_kernel_level(), ycc_rgb_convert_plain,
      UNPIX_SSE2_FORM(ycc_rgb_convert_sse2),
      UNPIX_AVX2_FORM(ycc_rgb_convert_avx2));
  if (converts_inks(st)) {
    select_cmyk_conversion(st, ycc_rgb, init_ycc_rgb);
  } else if (wanted == colorspace_grayscale) {
    st.converted_components = 1;
    m.convert_colors =
        source == colorspace_rgb ? rgb_gray_convert : grayscale_convert;
  } else if (wanted == colorspace_rgb) {
    if (source == colorspace_ycbcr) {
      m.init_color_converter = init_ycc_rgb;
      m.convert_colors = ycc_rgb;
    } else if (source == colorspace_rgb) {
      m.convert_colors = copy_convert;
    } else {
      fail(st, "Unsupported color conversion request");
    }
    st.converted_components = 3;
  } else {
    if (wanted != source) fail(st, "Unsupported color conversion request");
    st.converted_components = static_cast<std::int16_t>(count);
    m.convert_colors = copy_convert;
  }
  st.output_components = st.do_quantize ? 1 : st.converted_components;
}
