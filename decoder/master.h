// Master control: default settings, the whole-image sequence and method
// selection. Calls the stage selectors of decoder/selectors.h and the stage
// entries through decoder_methods, in a fixed order.
#pragma once

#include "decoder/state.h"

// Writes the default settings; with want_input_buffer also obtains the
// 4100-byte input buffer.
void set_decoder_defaults(decoder_state& st, int want_input_buffer);

// Decodes one image from the opened input to the opened output.
void decompress_image(decoder_state& st);

// Sampling maxima and per-component sizes; "Bogus sampling factors".
void compute_component_sizes(decoder_state& st);

void select_whole_image_methods(decoder_state& st);
void select_per_scan_methods(decoder_state& st);
void select_smoothing(decoder_state& st);
