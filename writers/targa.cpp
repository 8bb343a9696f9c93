// Placeholder until this stage is built: ends the run with a clean error.

#include "decoder/errors.h"
#include "decoder/selectors.h"

void select_targa_writer(decoder_state& st) { fail(st, "Targa writer not built yet"); }
