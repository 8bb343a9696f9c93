// Output helpers shared by the GIF, PPM/PGM and Targa writers: block writes
// to dest_file and the writers' one rule for write errors, and the row
// loops that PPM and Targa have in common. The rule: every block a writer
// hands to the stream (a header, a colour table, a row, a run of LZW
// sub-blocks) is checked as it is written, and the first short write ends
// the file with the writer's message; term_output flushes the stream and
// checks its error indicator for what was still buffered.
#pragma once

#include <cstddef>

#include "decoder/state.h"
#include "writers/interleave.h"

// Writes size bytes to dest_file; fails with message when fewer are
// written.
void write_block(decoder_state& st, const void* data, std::size_t size,
                 const char* message = "Output file write error");

// Flushes dest_file; fails with "Output file write error" when the stream's
// error indicator is set.
void finish_output_file(decoder_state& st);

// One byte per pixel: the first image_width bytes of each row of component
// 0, through map (256 entries) when it is not null, else as they are;
// buffer holds a row for the mapped form.
void write_byte_rows(decoder_state& st, int num_rows, sample_image rows,
                     const sample* map, sample* buffer);

// Three bytes per pixel: components first, second, third of each row
// interleaved into buffer, one write per row.
void write_interleaved_rows(decoder_state& st, int num_rows, sample_image rows,
                            const int (&order)[3],
                            interleave_routine* interleave, sample* buffer);
