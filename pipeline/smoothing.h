// Cross-block smoothing, the forms behind smooth_block_row (installed in
// smooth_blocks by select_smoothing; declared in decoder/selectors.h). The
// plain form is the reference that the fast form must match value for
// value; tests and benchmarks call both.
#pragma once

#include "decoder/state.h"

// The straightforward form: one rounding and one acceptance test per
// estimate, each written as the arithmetic reads. Same arguments and
// result as smooth_block_row.
void smooth_block_row_plain(decoder_state& st, component_info& comp,
                            block_row above, block_row current, block_row below,
                            block_row output);
