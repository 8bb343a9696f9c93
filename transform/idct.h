// Integer 8x8 inverse DCT (ITU-T T.81 A.3.3): the Loeffler-Ligtenberg-
// Moschytz factorisation with 12 multiplications per 8-point transform, 13
// fraction bits in the constants and 2 extra bits kept between the row and
// the column pass. Works on one block of dequantized coefficients in
// natural order and leaves spatial values centred on 0, either in place or
// as level-shifted, limited samples in eight output rows. Keeps no state.
#pragma once

#include <cstdint>

#include "decoder/state.h"
#include "decoder/vector.h"

// The sums wrap around as 32-bit two's-complement values and every stored
// value is the low 16 bits of its shifted sum, so any input is defined.
void inverse_dct(coef* block);

// The reverse-DCT driver's work for one block: inverse_dct on a copy of
// the block (which stays unchanged), then sample (i, j) = clamp_table
// entry (value 8i + j + 128) stored at rows[i][column + j]. clamp_table is
// the pipeline's clamping table (valid for -256..511); values beyond its
// reach give 0 or 255.
using idct_block_routine = void(const coef* block, sample_row* rows,
                                std::int32_t column, const sample* clamp_table);
idct_block_routine inverse_dct_to_samples_plain;

// A row of count blocks: block b as above at column 8b of the eight rows.
using idct_row_routine = void(const coef_block* blocks, std::int32_t count,
                              sample_row* rows, const sample* clamp_table);
idct_row_routine inverse_dct_row_to_samples_plain;

// The same bytes for every block, faster. The SSE2 forms run four or eight
// lines at a time and saturate instead of reading the table; the AVX2
// forms run eight lines in 256-bit vectors, and the AVX2 row form keeps
// the row pointers in registers from block to block.
#if UNPIX_SSE2
idct_block_routine inverse_dct_to_samples_sse2;
idct_row_routine inverse_dct_row_to_samples_sse2;
#endif
#if UNPIX_AVX2
idct_block_routine inverse_dct_to_samples_avx2;
idct_row_routine inverse_dct_row_to_samples_avx2;
#endif

// A row of count blocks of the coefficient store (quantized coefficients
// in zigzag order, decoder/coefficients.h): block b dequantized with the
// table as dequantize_store_blocks_plain does, then as the row routine.
// The plain form does exactly that, block by block; the SSE2 form
// dequantizes a few blocks at a time with the mask, then runs the SSE2 row
// routine on them; the AVX2 form dequantizes in registers, with byte
// shuffles that put every coefficient in the place the transform reads it
// from, and never stores the dequantized block.
using idct_zigzag_row_routine = void(const coef_block* blocks,
                                     std::int32_t count, sample_row* rows,
                                     const sample* clamp_table,
                                     const quant_table& table);
idct_zigzag_row_routine inverse_dct_zigzag_row_to_samples_plain;
#if UNPIX_SSE2
idct_zigzag_row_routine inverse_dct_zigzag_row_to_samples_sse2;
#endif
#if UNPIX_AVX2
idct_zigzag_row_routine inverse_dct_zigzag_row_to_samples_avx2;
#endif

// The form of each routine that a selector installs at the level.
idct_block_routine* inverse_dct_to_samples(kernel_level level);
idct_row_routine* inverse_dct_row_to_samples(kernel_level level);
idct_zigzag_row_routine* inverse_dct_zigzag_row_to_samples(kernel_level level);
