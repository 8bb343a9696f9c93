// Progressive Huffman decoder: the entropy-coded bits of the scans of a
// progressive frame (DC first and refinement, AC first and refinement,
// with end-of-band runs and restarts) added to the quantized coefficient
// blocks that the coefficient driver keeps for the whole image, one MCU
// per call. Coefficients stay quantized, in zigzag order (entry k of a
// block is the k-th coefficient of the zigzag sequence, so that a band is
// contiguous), with the bits of each scan shifted into place; the driver
// dequantizes them to their natural positions after the last scan. Reads
// bits only through input/bit_reader.h, tables and scan parameters from
// decoder_state. State: the bit reader, the end-of-band run and each
// component's progression (which bits of each coefficient have come),
// reset by the selector for every image. Blocks come one MCU at a time
// (decode_mcu) or a row of MCUs of the store at a time (decode_mcu_run,
// which keeps the reader in registers across the row).
//
// Once the data of a restart interval (or of a scan without restarts) has
// run out, the MCU where that happened and the rest of the interval are
// left as they stand rather than decoded from zero bits.
//
// The forms: the look-up one, which takes short codes from a table and
// finds a band's nonzero coefficients from a mask, with its row routines;
// at the AVX2 level (with BMI2) the same with a refinement that walks a
// band by bit masks; and the plain twin, which walks every code one bit
// at a time, looks at every coefficient and has no row routine. All give
// the same coefficients, messages, bytes fetched and bit consumption on
// any input; the selector installs the forms of the image's kernel level
// (decoder/vector.h), and a test, a fuzz target and a benchmark compare
// them.
//
// Installs init_entropy_decoder, which puts the scan kind's routines in
// decode_mcu and decode_mcu_run, and term_entropy_decoder
// (select_progressive_decoder, in decoder/selectors.h). Nothing else is
// public.
#pragma once
