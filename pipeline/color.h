// Colour conversion: YCbCr to RGB in fixed point, luminance extraction for
// grayscale output, or a plain copy (select_color_converter, declared with
// the other selectors). The YCbCr tables are built by init_color_converter
// in the small-object pool; on targets with SSE2 the YCbCr conversion
// computes the same entries in closed form, 16 pixels at a time, and 32 at
// a time with AVX2 where the processor has it (chosen by the selector).
#pragma once

#include "decoder/state.h"

// As select_color_converter, but the YCbCr conversion reads the tables for
// every pixel. Both give the same bytes for every input; tests and the
// benchmark compare them.
void select_plain_color_converter(decoder_state& st);

// As select_color_converter, but the YCbCr conversion is the SSE2 one even
// where the processor has AVX2 (the plain one where there is no SSE2).
void select_sse2_color_converter(decoder_state& st);
