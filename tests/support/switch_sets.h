// The switch combinations of the usage text, as on the command line, and
// the decoder settings each gives, for the tests that decode one input
// under every set. Header only: it uses the front end's format table,
// which the fixture library does not link.
#pragma once

#include <sstream>
#include <string>

#include "frontend/options.h"
#include "frontend/output_formats.h"

namespace fixture {

inline const char* const usage_switch_sets[] = {
    "",  // GIF, two-pass quantization to 256 colours, dithered
    "-q 64",
    "-q 64 -1",
    "-q 64 -1 -D",
    "-q 200 -D",
    "-g",
    "-g -q 16 -1",
    "-T",
    "-T -q 100",
    "-T -g",
    "-P -q 32",
    "-P -g -q 8",
    "-b",
    "-b -q 32 -1 -D",
};

// The settings the command-line switches give (-G/-P/-T, -g, -b, -1, -D,
// -q N, -d).
inline option_settings settings_for(const std::string& switches) {
  option_settings s;
  std::istringstream words(switches);
  std::string w;
  while (words >> w) {
    if (w.size() == 2 && w[0] == '-')
      if (const file_format_entry* f = format_for_letter(w[1]))
        s.output_format = f->format;
    if (w == "-g") s.want_grayscale = 1;
    if (w == "-b") s.want_block_smoothing = 1;
    if (w == "-1") s.want_two_pass = 0;
    if (w == "-D") s.want_dithering = 0;
    if (w == "-d") s.trace_count++;
    if (w == "-q") words >> s.requested_colors;
  }
  return s;
}

}  // namespace fixture
