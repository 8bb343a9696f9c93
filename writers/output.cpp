// Output helpers of the writers: checked block writes and shared row loops.

#include "writers/output.h"

#include <cstdio>

#include "decoder/errors.h"

// Sends writer output to st.dest_file, with both row loops passing each row through write_block,
// where an fwrite item size of 1 makes the returned count comparable with size in bytes.
void write_block(decoder_state& st, const void* data, std::size_t size,
                 const char* message) {
  if (std::fwrite(data, 1, size, st.dest_file) != size) fail(st, message);
}

void finish_output_file(decoder_state& st) {
  // A failed flush sets the stream's sticky error indicator, so the ferror test below covers it
  // too.
  std::fflush(st.dest_file);
  if (std::ferror(st.dest_file)) fail(st, "Output file write error");
}

void write_byte_rows(decoder_state& st, int num_rows, sample_image rows,
                     const sample* map, sample* buffer) {
  const std::size_t width = static_cast<std::size_t>(st.image_width);
  for (int row = 0; row < num_rows; row++) {
    const sample* __restrict in = rows[0][row];
    // Without a map the row goes out directly and buffer is never touched.
    if (map == nullptr) {
      write_block(st, in, width);
      continue;
    }
    const sample* __restrict m = map;
    // The restrict pointers require that buffer overlap neither the row nor the map.
    sample* __restrict out = buffer;
    for (std::size_t col = width; col > 0; col--) *out++ = m[*in++];
    write_block(st, buffer, width);
  }
}

void write_interleaved_rows(decoder_state& st, int num_rows, sample_image rows,
                            const int (&order)[3],
                            interleave_routine* interleave, sample* buffer) {
  const std::size_t width = static_cast<std::size_t>(st.image_width);
  // order maps output byte to component: {2, 1, 0} puts component 2 first in each pixel.
  const sample_array first = rows[order[0]];
  const sample_array second = rows[order[1]];
  const sample_array third = rows[order[2]];
  for (int row = 0; row < num_rows; row++) {
    interleave(first[row], second[row], third[row], buffer, width);
    write_block(st, buffer, 3 * width);
  }
}
