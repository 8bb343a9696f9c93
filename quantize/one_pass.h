// One-pass quantizer: a fixed grid colormap (evenly spaced values per
// output component) and rows of colour indexes by nearest grid value or
// Floyd-Steinberg dithering. Converts each row itself through
// convert_colors, hands the colormap to the writer with receive_colormap
// inside init_quantizer, and writes colormap and colormap_size of the
// state. State: tables, one-row workspace and error arrays, reset by
// init_quantizer. Installs init_quantizer, quantize_rows, prescan_rows,
// quantize_second_pass, term_quantizer (only when do_two_pass is clear).
#pragma once

#include <cstdint>

#include "decoder/state.h"

// The number of grid values per component for desired colours and nc
// components (1..4); rgb_rule picks the table for three-component RGB
// output, which grows blue, then green, then red. Fills n[0..nc-1] and
// returns the colormap size, or 0 when fewer than two values per
// component are possible.
std::int32_t choose_grid_counts(std::int32_t desired_colors, int nc,
                                bool rgb_rule, std::int32_t n[]);
