// Upsampling: expands each scan component's row unit to full size, by
// copying, by the 2:1 triangle filters or by replicating samples. The
// selector reads the sampling factors of the scan's components and
// ccir601_sampling, and installs init_upsampler, the four upsample_rows
// entries (by scan position) and term_upsampler. The methods keep no state
// and write only the output rows they are given.
#pragma once

#include "decoder/state.h"
#include "decoder/vector.h"

// The methods that select_upsampler installs, public for their unit tests.
// Arguments as upsample_routine: input width and rows (W, v), output width
// and rows (padded image width, V), then above, current, below and output
// row lists.
upsample_routine upsample_full_size;
upsample_routine upsample_replicate;
// The horizontal triangle filter: one form, which the compiler vectorizes.
upsample_routine upsample_double_width;

// The 2:1 filter in both directions, in forms that give the same bytes for
// every input: the plain twin one column at a time, the SSE2 form 16 or 8
// inner columns at once, the AVX2 form 16 inner columns at once and the
// two output rows of an input row in one pass.
upsample_routine upsample_double_both_plain;
#if UNPIX_SSE2
upsample_routine upsample_double_both_sse2;
#endif
#if UNPIX_AVX2
upsample_routine upsample_double_both_avx2;
#endif

// The form that the selector installs at the level.
upsample_routine* upsample_double_both(kernel_level level);
