// Placeholder until this stage is built: ends the run with a clean error.

#include "decoder/errors.h"
#include "decoder/selectors.h"

void select_mcu_row_decoder(decoder_state& st) { fail(st, "MCU-row decoder not built yet"); }
