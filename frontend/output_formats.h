// Output formats: one table ties each format to the switch that chooses it,
// the extension of its output names and the selector of its writer. The
// option loop, the output names and the output-format hook all read it.
#pragma once

#include <cstdint>

#include "decoder/state.h"

// The value of option_settings::output_format.
enum class file_format : std::int32_t { gif, ppm, rle, targa };

struct file_format_entry {
  file_format format;
  char letter;                   // the switch that chooses the format
  const char* extension;         // of the output name, with its "."
  stage_routine* select_writer;  // installs the writer's entries
};

// The entry of a format.
const file_format_entry& format_entry(file_format format);

// The entry whose switch letter this is, or null.
const file_format_entry* format_for_letter(int letter);
