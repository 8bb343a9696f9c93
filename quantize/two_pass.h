// Two-pass quantizer: a histogram of the whole image in coarse YCbCr cells
// (first pass), a colormap chosen by median cut and converted to the
// output colour space through convert_colors, and a second pass that maps
// every pixel to its nearest colormap entry through an inverse-colormap
// cache filled one update box at a time, optionally with Floyd-Steinberg
// dithering. Hands the colormap to the writer with receive_colormap and
// writes the rows itself with write_pixel_rows. Writes colormap,
// colormap_size and pass_count of the state. State: histogram/cache, box
// list, colormaps and error arrays, reset by init_quantizer. Installs
// init_quantizer, prescan_rows, quantize_second_pass, term_quantizer and
// quantize_rows (only when do_two_pass is set).
//
// The pure parts are public for their unit tests.
#pragma once

#include <cstdint>

#include "decoder/state.h"

// Histogram and cache: 64 blocks, one per Y cell c0 (y >> 2), each of
// 32 x 32 counters at c1 * 32 + c2 (cb >> 3, cr >> 3).
using histogram_block = std::uint16_t*;
constexpr int histogram_block_entries = 32 * 32;

// A box of cells, bounds inclusive, with its number of non-empty cells.
struct color_box {
  std::int32_t c0min, c0max, c1min, c1max, c2min, c2max;
  std::int32_t colorcount;
};

// Counts one row of pixels into the histogram, saturating at 65535.
void count_cells(histogram_block hist[], const sample* y, const sample* cb,
                 const sample* cr, std::int32_t width);

// Median cut over the whole histogram: fills boxes[0..] (room for
// desired_colors boxes) and returns the number of boxes.
int median_cut(histogram_block hist[], color_box boxes[], int desired_colors);

// The weighted mean colour (Y, Cb, Cr) of the cells of a box.
void box_color(histogram_block hist[], const color_box& box, sample color[3]);

// Fills the update box of the cache that holds cell (c0, c1, c2) with the
// nearest entry + 1 of the YCbCr colormap (rows Y, Cb, Cr) for each cell.
void fill_update_box(histogram_block cache[], sample_array ycc_colormap,
                     int colors, int c0, int c1, int c2);
