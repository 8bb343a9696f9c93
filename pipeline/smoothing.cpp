// Placeholder until this stage is built: ends the run with a clean error.

#include "decoder/errors.h"
#include "decoder/selectors.h"

void smooth_block_row(decoder_state& st, component_info&, block_row,
                      block_row, block_row, block_row) {
  fail(st, "Block smoothing not built yet");
}
