// Fuzz target for the marker reader alone: the header, then every further
// scan header (the table loop skips entropy-coded data as bytes before a
// marker), with all traces on.

#include <cstddef>
#include <cstdint>

#include "decoder/errors.h"
#include "decoder/master.h"
#include "decoder/selectors.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzz::quiet_messages();
  std::FILE* in = fuzz::open_bytes(data, size);
  if (!in) return 0;
  decoder_state st{};
  decoder_methods methods{};
  system_methods sys{};
  st.stage_methods = &methods;
  st.sys_methods = &sys;
  st.source_file = in;
  st.dest_file = fuzz::null_sink();
  try {
    install_error_methods(sys);
    install_memory_methods(sys);
    set_decoder_defaults(st, 1);
    sys.verbosity = 4;
    select_jpeg_reader(st);
    methods.read_header(st);
    // Each call consumes at least one marker, and end of file yields EOI,
    // so the walk ends; the cap only bounds pathological marker streams.
    for (int scans = 0; scans < 10000 && methods.read_scan_start(st); scans++) {
    }
    sys.release_all();
  } catch (const fatal_exit&) {
  }
  std::fclose(in);
  return 0;
}
