// Placeholder until this stage is built: ends the run with a clean error.

#include "decoder/errors.h"
#include "decoder/selectors.h"

namespace {
void unbuilt_reader(decoder_state& st) { fail(st, "JPEG reader not built yet"); }
}  // namespace

void select_jpeg_reader(decoder_state& st) {
  st.stage_methods->read_header = unbuilt_reader;
}
