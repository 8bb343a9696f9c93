// Cross-block smoothing in two forms that give the same coefficients for
// every input: the plain twin, the reference, and the SSE2 form, four
// blocks at a time and the rest without branches. select_smoothing
// (decoder/selectors.h) installs the form of the image's kernel level in
// smooth_blocks; tests and benchmarks compare the two.
#pragma once

#include "decoder/state.h"
#include "decoder/vector.h"

// Arguments and result as smooth_routine: the component, the block rows
// above, current and below (above or below null at the image's edges) and
// the output row, which may be the current row itself.
//
// The plain twin: one rounding and one acceptance test per estimate, each
// written as the arithmetic reads.
smooth_routine smooth_block_row_plain;
#if UNPIX_SSE2
smooth_routine smooth_block_row_sse2;
#endif

// The form that select_smoothing installs at the level.
smooth_routine* smooth_block_row(kernel_level level);
