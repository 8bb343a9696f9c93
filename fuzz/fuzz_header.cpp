// Fuzz target for the marker reader alone: the header, then every further
// scan header (the table loop skips entropy-coded data as bytes before a
// marker), with all traces on.

#include <cstddef>
#include <cstdint>

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/setup.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzz::quiet_messages();
  std::FILE* in = fuzz::open_bytes(data, size);
  if (!in) return 0;
  decoder_records r;
  try {
    setup_decoder_records(r, in, fuzz::null_sink(), 1);
    r.sys.verbosity = 4;
    select_jpeg_reader(r.st);
    r.methods.read_header(r.st);
    // Each call consumes at least one marker, and end of file yields EOI,
    // so the walk ends; the cap only bounds pathological marker streams.
    for (int scans = 0; scans < 10000 && r.methods.read_scan_start(r.st);
         scans++) {
    }
    r.sys.release_all();
  } catch (const fatal_exit&) {
  }
  std::fclose(in);
  return 0;
}
