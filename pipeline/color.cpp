// Placeholder until this stage is built: ends the run with a clean error.

#include "decoder/errors.h"
#include "decoder/selectors.h"

void select_color_converter(decoder_state& st) { fail(st, "Color converter not built yet"); }
