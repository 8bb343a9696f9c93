// In-process decoding of one opened JPEG stream to one opened output stream
// with the given settings: the per-file set-up of the decoder records, the
// front end's output-format hook and the whole-image sequence, with the
// fatal exit caught. Used by the per-file processing, tests, the benchmark
// and the fuzz targets.
#pragma once

#include <cstdio>

#include "decoder/state.h"
#include "frontend/options.h"

// Output-format hook stored in decoder_methods: settles output_colorspace
// and selects the writer for the output_format of the decode in progress.
void select_output_methods(decoder_state& st);

// Optional observer of the set-up: called after the records are set up and
// the settings applied, before the progress routine is installed and the
// reader selected (the per-file processing prints its "Decompressing" line
// there).
using setup_observer = void(decoder_state& st, void* context);

// Returns 0 when the image was written, 1 after a fatal error (its message
// printed, every object released). progress, when not null, is installed
// as report_progress.
int decode_stream(std::FILE* input, std::FILE* output,
                  const option_settings& settings,
                  progress_routine* progress = nullptr,
                  setup_observer* observer = nullptr, void* context = nullptr);
