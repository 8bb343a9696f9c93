// Four-component colour conversion: CMYK and YCCK data, in the inverted
// form the applications that write them store (255 = no ink), to RGB or to
// grey. The colour converter's selector hands four-component images with
// RGB or grey output to select_cmyk_conversion, together with the YCbCr
// conversion that YCCK pixels go through first; the rest of the pipeline
// sees an ordinary RGB or grey converter.
//
//   CMYK: R = ink_multiply(C, K), G = ink_multiply(M, K),
//         B = ink_multiply(Y, K);
//   YCCK: (Y, Cb, Cr) to (r, g, b) by the YCbCr conversion, then
//         R = ink_multiply(255 - r, K), and likewise G and B;
//   grey: (19595 R + 38470 G + 7471 B + 32768) >> 16 of that R, G, B.
//
// State: the YCbCr routine of the image, set by the selector.
#pragma once

#include "decoder/state.h"

// x * y / 255 rounded to the nearest integer, exact for 8-bit x and y (a
// half cannot occur: 255 is odd).
constexpr int ink_multiply(int x, int y) {
  const int t = x * y + 128;
  return (t + (t >> 8)) >> 8;
}

// For source_colorspace colorspace_four_component or colorspace_ycck and
// output_colorspace colorspace_rgb or colorspace_grayscale: installs
// convert_colors (and, for YCCK, ycc_init as init_color_converter, which
// builds what ycc_rgb reads) and sets converted_components to 3 or 1.
void select_cmyk_conversion(decoder_state& st, convert_routine* ycc_rgb,
                            stage_routine* ycc_init);
