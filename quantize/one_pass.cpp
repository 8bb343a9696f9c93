// Placeholder until this stage is built: ends the run with a clean error.

#include "decoder/errors.h"
#include "decoder/selectors.h"

void select_one_pass_quantizer(decoder_state& st) { fail(st, "One-pass quantizer not built yet"); }
