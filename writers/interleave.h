// Pixel interleaving for the PPM and Targa writers: three sample planes
// into one row of 3-byte pixels in a given plane order, and colour indexes
// into 3-byte pixels through a map of 4-byte entries. Pure routines: they
// read exactly `width` samples of each input and write exactly 3 * `width`
// bytes of output, nothing else.
#pragma once

#include <cstddef>

#include "decoder/state.h"
#include "decoder/vector.h"

// out[3i], out[3i + 1], out[3i + 2] = first[i], second[i], third[i] for
// every i below width.
using interleave_routine = void(const sample* first, const sample* second,
                                const sample* third, sample* out,
                                std::size_t width);

// The fastest interleave this processor runs; a writer picks it once per
// image. On x86 with AVX2 it takes 32 pixels per step, with SSSE3 16,
// elsewhere it is interleave_planes_plain. Every routine gives the same
// bytes.
interleave_routine* select_interleave();

// One pixel at a time, for other targets and for comparison.
interleave_routine interleave_planes_plain;

#if UNPIX_X86_DISPATCH
#define UNPIX_HAVE_SSSE3_INTERLEAVE 1
#define UNPIX_HAVE_AVX2_INTERLEAVE 1
// Byte shuffles, 16 pixels per step; only on processors with SSSE3.
interleave_routine interleave_planes_ssse3;
// The same shuffles on both 128-bit lanes, 32 pixels per step; only on
// processors with AVX2.
interleave_routine interleave_planes_avx2;
#endif

// A colormap entry of a mapped-pixel writer: the three output bytes of a
// colour index, then one pad byte, so a pixel is one 4-byte copy.
using mapped_pixel = sample[4];

// out[3i .. 3i + 2] = map[in[i]][0 .. 2] for every i below width.
void expand_mapped_pixels(const sample* in, const mapped_pixel* map,
                          sample* out, std::size_t width);
