// The set-up of one decompression's records, the same for every place that
// decodes: the per-file processing, the tests, the fuzz targets and the
// benchmarks. It points the decoder_state at the other two records and at
// the streams, installs the error routines and the memory manager into
// system_methods and writes the default settings. The caller then applies
// its own settings, installs its hooks (select_output_methods,
// report_progress) and selects the file reader.
#pragma once

#include <cstdio>

#include "decoder/state.h"

// With want_input_buffer the 4100-byte input buffer is obtained too, which
// can already end in fatal_error (memory), so callers that catch fatal_exit
// call this inside their try.
void setup_decoder_records(decoder_state& st, decoder_methods& methods,
                           system_methods& sys, std::FILE* input,
                           std::FILE* output, int want_input_buffer);

// The three records of one decompression kept together, for the callers
// that hold them as one object. Not copyable: the state points at the
// other two.
struct decoder_records {
  decoder_state st{};
  decoder_methods methods{};
  system_methods sys{};

  decoder_records() = default;
  decoder_records(const decoder_records&) = delete;
  decoder_records& operator=(const decoder_records&) = delete;
};

inline void setup_decoder_records(decoder_records& r, std::FILE* input,
                                  std::FILE* output, int want_input_buffer) {
  setup_decoder_records(r.st, r.methods, r.sys, input, output,
                        want_input_buffer);
}
