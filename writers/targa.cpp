// Targa writer: uncompressed types 3 (grayscale), 1 (colormapped, for
// quantized RGB) and 2 (24-bit BGR), rows top first under a top-left origin
// descriptor. Quantized grayscale stays type 3 with the colormap's grey
// levels. Writes only to dest_file, one checked write per row
// (writers/output.h); the header's short write has its own message.
// Installs init_output, receive_colormap, write_pixel_rows, term_output.

#include <cstdint>
#include <cstdio>

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "writers/interleave.h"
#include "writers/output.h"

namespace {

struct targa_writer {
  sample* targa_row_buffer;
  std::size_t row_bytes;
  interleave_routine* interleave;  // chosen once per image
  // Grey levels by colour index for quantized grayscale; indexes beyond
  // the colormap stay 0.
  sample gray_map[256];
};
targa_writer tw;

// The 18-byte header; 0 colours means no colour map.
void targa_write_header(decoder_state& st, int num_colors) {
  std::uint8_t h[18] = {};
  if (num_colors > 0) {
    h[1] = 1;
    h[5] = static_cast<std::uint8_t>(num_colors & 0xFF);
    h[6] = static_cast<std::uint8_t>((num_colors >> 8) & 0xFF);
    h[7] = 24;
  }
  h[12] = static_cast<std::uint8_t>(st.image_width & 0xFF);
  h[13] = static_cast<std::uint8_t>((st.image_width >> 8) & 0xFF);
  h[14] = static_cast<std::uint8_t>(st.image_height & 0xFF);
  h[15] = static_cast<std::uint8_t>((st.image_height >> 8) & 0xFF);
  h[17] = 0x20;  // top-left origin
  if (st.output_colorspace == colorspace_grayscale) {
    h[2] = 3;
    h[16] = 8;
  } else if (num_colors > 0) {
    h[2] = 1;
    h[16] = 8;
  } else {
    h[2] = 2;
    h[16] = 24;
  }
  write_block(st, h, sizeof h, "Could not write Targa header");
}

void targa_start(decoder_state& st) {
  tw = {};
  tw.interleave = interleave_planes(image_kernel_level());
  std::size_t width = static_cast<std::size_t>(st.image_width);
  if (st.output_colorspace == colorspace_grayscale) {
    targa_write_header(st, 0);
    tw.row_bytes = width;
  } else if (st.output_colorspace == colorspace_rgb) {
    if (!st.do_quantize) targa_write_header(st, 0);
    tw.row_bytes = width * 3;
  } else {
    fail(st, "Targa output must be grayscale or RGB");
  }
  tw.targa_row_buffer =
      static_cast<sample*>(st.sys_methods->alloc_small(tw.row_bytes));
}

void targa_put_bgr_rows(decoder_state& st, int num_rows, sample_image rows) {
  write_interleaved_rows(st, num_rows, rows, {2, 1, 0}, tw.interleave,
                         tw.targa_row_buffer);
}

// Grey levels or colour indexes, byte for byte.
void targa_put_byte_rows(decoder_state& st, int num_rows, sample_image rows) {
  write_byte_rows(st, num_rows, rows, nullptr, tw.targa_row_buffer);
}

void targa_put_mapped_gray_rows(decoder_state& st, int num_rows,
                                sample_image rows) {
  write_byte_rows(st, num_rows, rows, tw.gray_map, tw.targa_row_buffer);
}

void targa_receive_colormap(decoder_state& st, int num_colors,
                            sample_array colormap) {
  if (st.output_colorspace == colorspace_rgb) {
    if (num_colors > 256) fail(st, "Too many colors for Targa output");
    targa_write_header(st, num_colors);
    std::uint8_t table[3 * 256];
    std::uint8_t* out = table;
    for (int i = 0; i < num_colors; i++) {
      *out++ = colormap[2][i];
      *out++ = colormap[1][i];
      *out++ = colormap[0][i];
    }
    write_block(st, table, static_cast<std::size_t>(out - table));
  } else {
    const int count = num_colors < 256 ? num_colors : 256;
    for (int i = 0; i < count; i++) tw.gray_map[i] = colormap[0][i];
    st.stage_methods->write_pixel_rows = targa_put_mapped_gray_rows;
  }
}

void targa_finish(decoder_state& st) { finish_output_file(st); }

}  // namespace

void select_targa_writer(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  m.init_output = targa_start;
  m.receive_colormap = targa_receive_colormap;
  m.write_pixel_rows =
      st.output_colorspace == colorspace_grayscale || st.do_quantize
          ? targa_put_byte_rows
          : targa_put_bgr_rows;
  m.term_output = targa_finish;
}
