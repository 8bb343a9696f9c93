// Set-up of one decompression's records.

#include "decoder/setup.h"

#include "decoder/errors.h"
#include "decoder/master.h"
#include "decoder/selectors.h"

// Links the three records, then fills them. Order matters: the defaults are written through
// stage_methods, and the input buffer comes from the memory entries installed just before.
void setup_decoder_records(decoder_state& st, decoder_methods& methods,
                           system_methods& sys, std::FILE* input,
                           std::FILE* output, int want_input_buffer) {
  st.stage_methods = &methods;
  st.sys_methods = &sys;
  st.source_file = input;
  st.dest_file = output;
  install_error_methods(sys);
  install_memory_methods(sys);
  set_decoder_defaults(st, want_input_buffer);
}
