// Placeholder until this stage is built: ends the run with a clean error.

#include "decoder/errors.h"
#include "decoder/selectors.h"

std::int32_t fill_input_buffer(decoder_state& st) { fail(st, "Input source not built yet"); }
