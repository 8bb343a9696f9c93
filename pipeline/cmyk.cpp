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

template <bool gray>
void cmyk_rows(decoder_state&, int num_rows, std::int32_t num_cols,
               sample_image input, sample_image output) {
  for (int r = 0; r < num_rows; r++) {
    const sample* __restrict in_c = input[0][r];
    const sample* __restrict in_m = input[1][r];
    const sample* __restrict in_y = input[2][r];
    const sample* __restrict in_k = input[3][r];
    if constexpr (gray) {
      sample* __restrict out = output[0][r];
      for (std::int32_t x = 0; x < num_cols; x++) {
        const int k = in_k[x];
        out[x] = luminance(scaled(in_c[x], k), scaled(in_m[x], k),
                           scaled(in_y[x], k));
      }
    } else {
      sample* __restrict out_r = output[0][r];
      sample* __restrict out_g = output[1][r];
      sample* __restrict out_b = output[2][r];
      for (std::int32_t x = 0; x < num_cols; x++) {
        const int k = in_k[x];
        out_r[x] = scaled(in_c[x], k);
        out_g[x] = scaled(in_m[x], k);
        out_b[x] = scaled(in_y[x], k);
      }
    }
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
    for (std::int32_t x0 = 0; x0 < num_cols; x0 += slice_width) {
      const std::int32_t n = std::min(slice_width, num_cols - x0);
      sample_row ycc_rows[3] = {input[0][r] + x0, input[1][r] + x0,
                                input[2][r] + x0};
      sample_array ycc_view[3] = {&ycc_rows[0], &ycc_rows[1], &ycc_rows[2]};
      ycc_rgb(st, 1, n, ycc_view, rgb_view);
      const sample* __restrict in_k = input[3][r] + x0;
      const sample* __restrict in_r = rgb[0];
      const sample* __restrict in_g = rgb[1];
      const sample* __restrict in_b = rgb[2];
      if constexpr (gray) {
        sample* __restrict out = output[0][r] + x0;
        for (std::int32_t x = 0; x < n; x++) {
          const int k = in_k[x];
          out[x] = luminance(scaled(255 - in_r[x], k), scaled(255 - in_g[x], k),
                             scaled(255 - in_b[x], k));
        }
      } else {
        sample* __restrict out_r = output[0][r] + x0;
        sample* __restrict out_g = output[1][r] + x0;
        sample* __restrict out_b = output[2][r] + x0;
        for (std::int32_t x = 0; x < n; x++) {
          const int k = in_k[x];
          out_r[x] = scaled(255 - in_r[x], k);
          out_g[x] = scaled(255 - in_g[x], k);
          out_b[x] = scaled(255 - in_b[x], k);
        }
      }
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
