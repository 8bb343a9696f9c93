// Program-wide option settings, set once from the switches and copied into
// each file's records.
#pragma once

#include <cstdint>
#include <string>

#include "decoder/state.h"
#include "frontend/output_formats.h"

struct option_settings {
  file_format output_format = file_format::gif;
  std::int32_t want_block_smoothing = 0;
  std::int32_t want_grayscale = 0;
  std::int32_t requested_colors = 0;
  std::int32_t want_two_pass = 1;
  std::int32_t want_dithering = 1;
  std::int32_t memory_limit = 300000;
  std::int32_t trace_count = 0;
  // The front end's own settings; the decoder never reads them.
  std::int32_t replace_existing = 0;  // -f: no overwrite question
  std::string output_path = {};  // -o: "" means beside each input
  bool output_path_is_directory = false;  // decided once, before any file
};

extern option_settings options;
