// Integer 8x8 inverse DCT (ITU-T T.81 A.3.3): the Loeffler-Ligtenberg-
// Moschytz factorisation with 12 multiplications per 8-point transform, 13
// fraction bits in the constants and 2 extra bits kept between the row and
// the column pass. Works on one block of dequantized coefficients in
// natural order and leaves spatial values centred on 0, either in place or
// as level-shifted, limited samples in eight output rows. Keeps no state.
#pragma once

#include <cstdint>

#include "decoder/state.h"

// The sums wrap around as 32-bit two's-complement values and every stored
// value is the low 16 bits of its shifted sum, so any input is defined.
void inverse_dct(coef* block);

// The reverse-DCT driver's work for one block: inverse_dct on a copy of
// the block (which stays unchanged), then sample (i, j) = clamp_table
// entry (value 8i + j + 128) stored at rows[i][column + j]. clamp_table is
// the pipeline's clamping table (valid for -256..511); values beyond its
// reach give 0 or 255.
void inverse_dct_to_samples_plain(const coef* block, sample_row* rows,
                                  std::int32_t column,
                                  const sample* clamp_table);

// The same bytes as inverse_dct_to_samples_plain for every block. On
// targets with SSE2 the transform runs four or eight lines at a time and
// saturates instead of reading the table; elsewhere it is the plain one.
void inverse_dct_to_samples(const coef* block, sample_row* rows,
                            std::int32_t column, const sample* clamp_table);

// The same bytes with 256-bit vectors. Call it only where cpu_has_avx2()
// (decoder/vector.h) holds; in builds without x86 dispatch it is
// inverse_dct_to_samples.
void inverse_dct_to_samples_avx2(const coef* block, sample_row* rows,
                                 std::int32_t column,
                                 const sample* clamp_table);

// A row of count blocks: block b as inverse_dct_to_samples (or its AVX2
// form) at column 8b of the eight rows. The MCU-row decoder's selector
// chooses between the two once per scan; the AVX2 one keeps the row
// pointers in registers from block to block.
using idct_row_routine = void(const coef_block* blocks, std::int32_t count,
                              sample_row* rows, const sample* clamp_table);
idct_row_routine inverse_dct_row_to_samples;
idct_row_routine inverse_dct_row_to_samples_avx2;
