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

#include "decoder/lzw_stream.h"
#include "decoder/state.h"

// Histogram and cache: 64 blocks, one per Y cell c0 (y >> 2), each of
// 32 x 32 counters at c1 * 32 + c2 (cb >> 3, cr >> 3).
using histogram_block = std::uint16_t*;
constexpr int histogram_block_entries = 32 * 32;

// A box of cells, bounds inclusive per axis (0 Y, 1 Cb, 2 Cr), with its
// number of non-empty cells.
struct color_box {
  std::int32_t min[3];
  std::int32_t max[3];
  std::int32_t colorcount;
};

// Counts one row of pixels into the histogram, saturating at 65535; the
// plain twin counts one pixel at a time.
// count_cells measured against its twin (doc/HACKING.md, "Measured
// gains"): 1.35 to 1.7 times as fast; it saves 2 to 6 % of GIF.
void count_cells(histogram_block hist[], const sample* y, const sample* cb,
                 const sample* cr, std::int32_t width);
void count_cells_plain(histogram_block hist[], const sample* y,
                       const sample* cb, const sample* cr, std::int32_t width);

// Median cut over the whole histogram: fills boxes[0..] (room for
// desired_colors boxes) and returns the number of boxes.
int median_cut(histogram_block hist[], color_box boxes[], int desired_colors);

// The weighted mean colour (Y, Cb, Cr) of the cells of a box.
void box_color(histogram_block hist[], const color_box& box, sample color[3]);

// Fills the update box of the cache that holds cell (c0, c1, c2) with the
// nearest entry + 1 of the YCbCr colormap (rows Y, Cb, Cr) for each cell.
void fill_update_box(histogram_block cache[], sample_array ycc_colormap,
                     int colors, int c0, int c1, int c2);

// What the second-pass mappers read: the cache and the YCbCr colormap it
// is filled from, the clamp table, and the look-up tables of the fast
// mappers, built once per image by build_mapper_tables. For a corrected
// value x from -256 to 511 (entry x + 256): the clamped value, the cache
// block of its Y cell, and the offsets of its Cb and Cr cells within a
// block. The colormap rows are copied so that entry e holds the colour of
// cache value e (index e - 1); the sevenfold values and colours give the
// share of an error that goes to the next pixel in one subtraction.
struct mapper_tables {
  histogram_block* cache = nullptr;
  sample_array ycc_colormap = nullptr;
  int colors = 0;
  const sample* clamp = nullptr;
  std::uint16_t* y_block[768];
  std::uint16_t cb_offset[768];
  std::uint16_t cr_offset[768];
  sample value[768];
  std::int64_t value7[768];  // 7 x value + 8 (the rounding of e_in)
  sample color_of_entry[3][257];
  std::int64_t color7_of_entry[3][257];  // 7 x colour
};
void build_mapper_tables(histogram_block cache[], sample_array ycc_colormap,
                         int colors, const sample* clamp, mapper_tables& t);

// One row of the plain mapper: the colour index of every pixel. map_row
// measured against its twin (doc/HACKING.md, "Measured gains"): 1.2 to 1.3
// times as fast; it saved 2 to 4 % of GIF -D, the only mode it serves,
// before the compressor was fused with it.
void map_row(const mapper_tables& t, const sample* y, const sample* cb,
             const sample* cr, sample* out, std::int32_t width);
void map_row_plain(const mapper_tables& t, const sample* y, const sample* cb,
                   const sample* cr, sample* out, std::int32_t width);

// One row of the dithering mapper, scanned right to left when reverse:
// current errors from cur, next-row errors to next (image_width + 2
// entries of three errors each). dither_row measured against its twin
// (doc/HACKING.md, "Measured gains"): 1.3 to 1.5 times as fast; it saved
// 11 to 14 % of GIF before the compressor was fused with it.
void dither_row(const mapper_tables& t, const sample* y, const sample* cb,
                const sample* cr, sample* out, std::int32_t width, bool reverse,
                const std::int16_t* cur, std::int16_t* next);
void dither_row_plain(const mapper_tables& t, const sample* y, const sample* cb,
                      const sample* cr, sample* out, std::int32_t width,
                      bool reverse, const std::int16_t* cur,
                      std::int16_t* next);

// The fast dithering mapper fused with the GIF writer's compressor: the
// same indexes and errors as dither_row, while the width bytes of pending
// (the row mapped before) go into c in the same loop, giving the bytes
// that lzw_stream_compress would. c must have its first byte behind it;
// pending must not be out. Measured against dither_row followed by the
// compressor (bench DitherCompress/one_loop against /two_loops, load
// 20-30): 1.1 to 1.25 times as fast; with the shorter mapper chain it
// saves 9 to 16 % of the default GIF job (task-clock minimums of paired
// runs on the ten large photos; 37 % on phone-samsung-smg930f-01).
void dither_row_compress(const mapper_tables& t, const sample* y,
                         const sample* cb, const sample* cr, sample* out,
                         std::int32_t width, bool reverse,
                         const std::int16_t* cur, std::int16_t* next,
                         lzw_compressor& c, const sample* pending);
