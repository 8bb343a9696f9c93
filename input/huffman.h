// Huffman decoder: entropy-coded bits of a sequential Huffman scan to
// dequantized coefficient blocks, one MCU per call. Reads the scan's
// tables from decoder_state, gets bytes only through the input byte
// source, and hands a wrong restart marker to resync_after_bad_restart.
// State: one bit reader (input/bit_reader.h) for both decoders and the
// look-up decoder's reader (input/huffman_lookup.h), reset by
// init_entropy_decoder; dc_predictors, restarts_left and expected_restart
// of decoder_state. Installs init_entropy_decoder, decode_mcu,
// decode_row_of_mcus (a whole MCU row: the blocks cleared and decoded MCU
// by MCU, the look-up reader kept in registers across the row) and
// term_entropy_decoder (which hands the bytes the look-up decoder read
// ahead back to the input). Two decoders give the same
// coefficients, warnings, bytes fetched and bit consumption on any input:
// the plain one walks every code one bit at a time, the look-up one looks
// up 10 bits at once and reads ahead. select_huffman_decoder installs the
// plain one at the plain kernel level (decoder/vector.h), the look-up one
// above it; tests, a fuzz target and the benchmark compare them.
#pragma once

#include <cstdint>

#include "decoder/state.h"

// Builds mincode, maxcode and valptr of a table from its bits (ITU-T T.81
// Annex C and F.2.2.3), with 16-bit code arithmetic. No check is made that
// the counts form a valid prefix code; decoding stays inside the table's
// symbols whatever they are.
void build_decoding_tables(huff_table& table);
