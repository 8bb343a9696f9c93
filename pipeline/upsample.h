// Upsampling: expands each scan component's row unit to full size, by
// copying, by the 2:1 triangle filters or by replicating samples. The
// selector reads the sampling factors of the scan's components and
// ccir601_sampling, and installs init_upsampler, the four upsample_rows
// entries (by scan position) and term_upsampler. The methods keep no state
// and write only the output rows they are given.
#pragma once

#include "decoder/state.h"

// The methods that select_upsampler installs, public for their unit tests.
// Arguments as upsample_routine: input width and rows (W, v), output width
// and rows (padded image width, V), then above, current, below and output
// row lists.
upsample_routine upsample_full_size;
upsample_routine upsample_double_width;
upsample_routine upsample_double_both;
upsample_routine upsample_replicate;

// The two triangle filters one column at a time. upsample_double_width and
// upsample_double_both give the same bytes for every input (on targets
// with SSE2 they do 16 or 8 inner columns at once); tests and the
// benchmark compare them.
upsample_routine upsample_double_width_plain;
upsample_routine upsample_double_both_plain;

// The same bytes again with 256-bit vectors, 16 inner columns at a time
// (double both makes the two output rows of an input row in one pass).
// Call them only where cpu_has_avx2() (decoder/vector.h) holds; the
// selector installs them instead of the SSE2 forms there. In builds
// without x86 dispatch they are the forms above.
upsample_routine upsample_double_width_avx2;
upsample_routine upsample_double_both_avx2;
