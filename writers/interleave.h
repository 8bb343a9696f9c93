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

// One pixel at a time: the plain twin.
interleave_routine interleave_planes_plain;

// Byte shuffles, 32 pixels per step (16 for rows of 16 to 31 pixels). The
// shuffles are SSSE3 instructions; a processor with AVX2 has them, so the
// 16-pixel steps belong to this form rather than to a level of their own,
// and the SSE2 level, which has no byte shuffle, keeps the plain twin.
#if UNPIX_AVX2
interleave_routine interleave_planes_avx2;
#endif

// The form a writer installs at the level, once per image. Every form
// gives the same bytes.
interleave_routine* interleave_planes(kernel_level level);

// A colormap entry of a mapped-pixel writer: the three output bytes of a
// colour index, then one pad byte, so a pixel is one 4-byte copy.
using mapped_pixel = sample[4];

// out[3i .. 3i + 2] = map[in[i]][0 .. 2] for every i below width.
void expand_mapped_pixels(const sample* in, const mapped_pixel* map,
                          sample* out, std::size_t width);
