// PPM/PGM writer: binary "P6" for RGB output and "P5" for grayscale, one
// byte per sample, maxval 255. Quantized images are written with their
// colormap's values, so the file always holds colours, never indexes.
// Writes only to dest_file, one checked write per row (writers/output.h);
// mapped and interleaved rows go through a buffer taken once per image.
// Installs init_output, receive_colormap, write_pixel_rows, term_output.

#include <cstdint>
#include <cstdio>

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "writers/interleave.h"
#include "writers/output.h"

namespace {

struct ppm_writer {
  sample* ppm_row_buffer;
  std::size_t row_bytes;
  interleave_routine* interleave;  // chosen once per image
  // The colormap by colour index, as RGB pixels or grey levels; indexes
  // beyond the colormap stay 0.
  mapped_pixel mapped_rgb[256];
  sample mapped_gray[256];
};
ppm_writer pw;

void ppm_write_header(decoder_state& st) {
  pw = {};
  pw.interleave = interleave_planes(image_kernel_level());
  std::size_t width = static_cast<std::size_t>(st.image_width);
  const char* format;
  if (st.output_colorspace == colorspace_grayscale) {
    format = "P5\n%ld %ld\n%d\n";
    pw.row_bytes = width;
  } else if (st.output_colorspace == colorspace_rgb) {
    format = "P6\n%ld %ld\n%d\n";
    pw.row_bytes = width * 3;
  } else {
    fail(st, "PPM output must be grayscale or RGB");
  }
  char header[64];
  const int length = std::snprintf(header, sizeof header, format,
                                   static_cast<long>(st.image_width),
                                   static_cast<long>(st.image_height), 255);
  write_block(st, header, static_cast<std::size_t>(length));
  pw.ppm_row_buffer =
      static_cast<sample*>(st.sys_methods->alloc_small(pw.row_bytes));
}

void ppm_put_rgb_rows(decoder_state& st, int num_rows, sample_image rows) {
  write_interleaved_rows(st, num_rows, rows, {0, 1, 2}, pw.interleave,
                         pw.ppm_row_buffer);
}

void ppm_put_gray_rows(decoder_state& st, int num_rows, sample_image rows) {
  write_byte_rows(st, num_rows, rows, nullptr, pw.ppm_row_buffer);
}

void ppm_put_mapped_rgb_rows(decoder_state& st, int num_rows,
                             sample_image rows) {
  const std::size_t width = static_cast<std::size_t>(st.image_width);
  sample* const buffer = pw.ppm_row_buffer;
  for (int row = 0; row < num_rows; row++) {
    expand_mapped_pixels(rows[0][row], pw.mapped_rgb, buffer, width);
    write_block(st, buffer, pw.row_bytes);
  }
}

void ppm_put_mapped_gray_rows(decoder_state& st, int num_rows,
                              sample_image rows) {
  write_byte_rows(st, num_rows, rows, pw.mapped_gray, pw.ppm_row_buffer);
}

// Writes nothing: keeps the colours by index (the first 256) and switches
// to the colormapped rows.
void ppm_use_colormap(decoder_state& st, int num_colors,
                      sample_array colormap) {
  const int count = num_colors < 256 ? num_colors : 256;
  if (st.output_colorspace == colorspace_rgb) {
    for (int i = 0; i < count; i++) {
      pw.mapped_rgb[i][0] = colormap[0][i];
      pw.mapped_rgb[i][1] = colormap[1][i];
      pw.mapped_rgb[i][2] = colormap[2][i];
    }
    st.stage_methods->write_pixel_rows = ppm_put_mapped_rgb_rows;
  } else {
    for (int i = 0; i < count; i++) pw.mapped_gray[i] = colormap[0][i];
    st.stage_methods->write_pixel_rows = ppm_put_mapped_gray_rows;
  }
}

void ppm_finish(decoder_state& st) { finish_output_file(st); }

}  // namespace

void select_ppm_writer(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  m.init_output = ppm_write_header;
  m.receive_colormap = ppm_use_colormap;
  m.write_pixel_rows = st.output_colorspace == colorspace_rgb
                           ? ppm_put_rgb_rows
                           : ppm_put_gray_rows;
  m.term_output = ppm_finish;
}
