// Placeholder until this stage is built: ends the run with a clean error.

#include "decoder/errors.h"
#include "decoder/selectors.h"

void select_upsampler(decoder_state& st) { fail(st, "Upsampler not built yet"); }
