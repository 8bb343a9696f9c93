// Master control: default settings, the whole-image sequence and method
// selection. Calls the stage selectors of decoder/selectors.h and the stage
// entries through decoder_methods, in a fixed order.
#pragma once

#include "decoder/selectors.h"
#include "decoder/state.h"

// Writes the default settings; with want_input_buffer also obtains the
// 4100-byte input buffer.
void set_decoder_defaults(decoder_state& st, int want_input_buffer);

// Decodes one image from the opened input to the opened output.
void decompress_image(decoder_state& st);

// Sampling maxima and per-component sizes; "Bogus sampling factors".
void compute_component_sizes(decoder_state& st);

// read_header, then the first scan header: "Empty JPEG file" when the
// image ends before any scan.
void read_first_scan_header(decoder_state& st);

// "Arithmetic coding not supported" for an arithmetic-coded frame, else the
// entropy decoder's selector: the given one (a twin of the frame's own), or
// when none is given the frame's: select_progressive_decoder for a
// progressive frame, select_huffman_decoder for a sequential one.
void select_entropy_decoder(decoder_state& st, stage_routine* selector = nullptr);

// The whole-image sequence up to the choice of the entropy decoder, without
// the output hook and the other stages: the first scan header, the
// component sizes and the entropy decoder chosen by selector, in master
// control's own order. The entropy-only decodes of the tests, benchmarks
// and fuzz targets open a file with it (after select_jpeg_reader).
void open_first_scan(decoder_state& st,
                     stage_routine* selector = select_huffman_decoder);

void select_whole_image_methods(decoder_state& st);
void select_per_scan_methods(decoder_state& st);
