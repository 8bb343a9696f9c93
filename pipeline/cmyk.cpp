// Four-component colour conversion (CMYK, YCCK) to RGB or grey. CMYK rows
// are converted in one loop per row. YCCK rows go in slices of up to
// slice_width pixels through the image's YCbCr conversion (its fastest
// form, one call per slice) into a small workspace on the stack, and each
// slice is then scaled by K.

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

// One row of n pixels to R, G and B, or to grey: C, M, Y and K, or with
// `inverted` r, g, b and K (each of r, g, b taken as 255 minus itself).
// The row routines take their rows as restrict-qualified parameters, so
// that the compiler may keep several pixels in one register.
template <bool inverted>
void ink_rgb_row(const sample* __restrict in_c, const sample* __restrict in_m,
                 const sample* __restrict in_y, const sample* __restrict in_k,
                 sample* __restrict out_r, sample* __restrict out_g,
                 sample* __restrict out_b, std::int32_t n) {
  constexpr int flip = inverted ? 255 : 0;
  for (std::int32_t x = 0; x < n; x++) {
    const int k = in_k[x];
    out_r[x] = scaled(flip ^ in_c[x], k);
    out_g[x] = scaled(flip ^ in_m[x], k);
    out_b[x] = scaled(flip ^ in_y[x], k);
  }
}

template <bool inverted>
void ink_gray_row(const sample* __restrict in_c, const sample* __restrict in_m,
                  const sample* __restrict in_y, const sample* __restrict in_k,
                  sample* __restrict out, std::int32_t n) {
  constexpr int flip = inverted ? 255 : 0;
  for (std::int32_t x = 0; x < n; x++) {
    const int k = in_k[x];
    out[x] = luminance(scaled(flip ^ in_c[x], k), scaled(flip ^ in_m[x], k),
                       scaled(flip ^ in_y[x], k));
  }
}

template <bool gray>
void cmyk_rows(decoder_state&, int num_rows, std::int32_t num_cols,
               sample_image input, sample_image output) {
  for (int r = 0; r < num_rows; r++) {
    if constexpr (gray)
      ink_gray_row<false>(input[0][r], input[1][r], input[2][r], input[3][r],
                          output[0][r], num_cols);
    else
      ink_rgb_row<false>(input[0][r], input[1][r], input[2][r], input[3][r],
                         output[0][r], output[1][r], output[2][r], num_cols);
  }
}

template <bool gray>
void ycck_rows(decoder_state& st, int num_rows, std::int32_t num_cols,
               sample_image input, sample_image output) {
  sample rgb[3][slice_width];
  sample_row rgb_rows[3] = {rgb[0], rgb[1], rgb[2]};
  sample_array rgb_view[3] = {&rgb_rows[0], &rgb_rows[1], &rgb_rows[2]};
  convert_routine* const ycc_rgb = km.ycc_rgb;
  for (int r = 0; r < num_rows; r++) {
    for (std::int32_t x = 0; x < num_cols; x += slice_width) {
      const std::int32_t n = std::min(slice_width, num_cols - x);
      sample_row ycc_rows[3] = {input[0][r] + x, input[1][r] + x,
                                input[2][r] + x};
      sample_array ycc_view[3] = {&ycc_rows[0], &ycc_rows[1], &ycc_rows[2]};
      ycc_rgb(st, 1, n, ycc_view, rgb_view);
      if constexpr (gray)
        ink_gray_row<true>(rgb[0], rgb[1], rgb[2], input[3][r] + x,
                           output[0][r] + x, n);
      else
        ink_rgb_row<true>(rgb[0], rgb[1], rgb[2], input[3][r] + x,
                          output[0][r] + x, output[1][r] + x, output[2][r] + x,
                          n);
    }
  }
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
    m.convert_colors = gray ? ycck_rows<true> : ycck_rows<false>;
  } else {
    m.convert_colors = gray ? cmyk_rows<true> : cmyk_rows<false>;
  }
}
