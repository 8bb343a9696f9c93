// Colour conversion: YCbCr to RGB in fixed point, luminance extraction for
// grayscale output, or a plain copy (select_color_converter, declared with
// the other selectors). The YCbCr tables are built by init_color_converter
// in the small-object pool. The YCbCr conversion has three forms that give
// the same bytes for every input: ycc_rgb_convert_plain reads the tables
// for every pixel; ycc_rgb_convert_sse2 and ycc_rgb_convert_avx2 compute
// the same entries in closed form, 16 and 32 pixels at a time. The
// selector installs the form of the image's kernel level
// (decoder/vector.h); tests and the benchmark lower the level's cap to
// reach each form.
#pragma once

#include "decoder/state.h"
