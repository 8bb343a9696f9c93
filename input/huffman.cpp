// Placeholder until this stage is built: ends the run with a clean error.

#include "decoder/errors.h"
#include "decoder/selectors.h"

void select_huffman_decoder(decoder_state& st) { fail(st, "Huffman decoder not built yet"); }
