// Integer 8x8 inverse DCT (ITU-T T.81 A.3.3): the Loeffler-Ligtenberg-
// Moschytz factorisation with 12 multiplications per 8-point transform, 13
// fraction bits in the constants and 2 extra bits kept between the row and
// the column pass. Works in place on one block of dequantized coefficients
// in natural order and leaves spatial values centred on 0. Keeps no state.
#pragma once

#include "decoder/state.h"

// The sums wrap around as 32-bit two's-complement values and every stored
// value is the low 16 bits of its shifted sum, so any input is defined.
void inverse_dct(coef* block);
