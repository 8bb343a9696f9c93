// Four-component colour conversion (CMYK, YCCK) to RGB or grey. A CMYK row
// goes through one row routine. YCCK rows go in slices of up to
// slice_width pixels through the image's YCbCr conversion (the form of its
// kernel level, one call per slice) into a small workspace on the stack,
// and each slice then through the row routine, which inverts r, g and b.
// The row routine is plain C++ that the compiler vectorizes (2.0 GP/s for
// CMYK to RGB). SSE2 and AVX2 forms computing ink_multiply and the
// luminance in 16-bit lanes ran the kernel 1.7-2.1x faster per level but
// saved an estimated 1.3-2.2 % of a -P decode of a 3-megapixel YCCK file
// per level (instruction counts: 2.6-3.6 %), under the 3 % bar: not kept.

#include "pipeline/cmyk.h"

#include <algorithm>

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

// Restrict-qualified rows, so that the compiler may keep several pixels in
// one register.
template <bool inverted, bool gray>
void ink_row(const sample* __restrict in_c, const sample* __restrict in_m,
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

// The conversion: CMYK or YCCK, to RGB or grey.
template <bool ycck, bool gray>
convert_routine* ink_conversion() {
  return ink_rows<ink_row<ycck, gray>, ycck, gray>;
}

}  // namespace

void select_cmyk_conversion(decoder_state& st, convert_routine* ycc_rgb,
                            stage_routine* ycc_init) {
  km = {};
  decoder_methods& m = *st.stage_methods;
  const bool gray = st.output_colorspace == colorspace_grayscale;
  st.converted_components = gray ? 1 : 3;
  if (st.source_colorspace == colorspace_ycck) {
    km.ycc_rgb = ycc_rgb;
    m.init_color_converter = ycc_init;
    m.convert_colors =
        gray ? ink_conversion<true, true>() : ink_conversion<true, false>();
  } else {
    m.convert_colors =
        gray ? ink_conversion<false, true>() : ink_conversion<false, false>();
  }
}
