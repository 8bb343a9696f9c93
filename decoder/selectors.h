// The routines that are called directly rather than through
// decoder_methods: every stage's selector, the memory manager's set-up and
// the few stage routines that master control installs itself. Each stage
// folder defines the ones of its own stage; master control and the front
// end call them.
#pragma once

#include "decoder/state.h"

// input/: byte source, marker reader, Huffman decoders (sequential and
// progressive).
std::int32_t fill_input_buffer(decoder_state& st);
void select_jpeg_reader(decoder_state& st);
void select_huffman_decoder(decoder_state& st);
void select_progressive_decoder(decoder_state& st);

// transform/: MCU-row decoders and the inverse DCT.
void select_mcu_row_decoder(decoder_state& st);

// pipeline/: controller, smoothing, upsampling, colour conversion.
void select_pipeline(decoder_state& st);
void select_smoothing(decoder_state& st);
void select_upsampler(decoder_state& st);
void select_color_converter(decoder_state& st);

// quantize/: one-pass and two-pass quantizers.
void select_one_pass_quantizer(decoder_state& st);
void select_two_pass_quantizer(decoder_state& st);

// writers/: GIF, PPM/PGM and Targa.
void select_gif_writer(decoder_state& st);
void select_ppm_writer(decoder_state& st);
void select_targa_writer(decoder_state& st);

// memory/: installs the memory manager into the record, reads JPEGMEM.
void install_memory_methods(system_methods& sys);
