// PPM/PGM writer: binary "P6" for RGB output and "P5" for grayscale, one
// byte per sample, maxval 255. Quantized images are written with their
// colormap's values, so the file always holds colours, never indexes.
// Writes only to dest_file, one fwrite per row from a buffer taken once per
// image. Installs init_output, receive_colormap, write_pixel_rows,
// term_output.

#include <cstdint>
#include <cstdio>

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "writers/interleave.h"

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
ppm_writer p;

void ppm_write_header(decoder_state& st) {
  p = {};
  p.interleave = select_interleave();
  std::size_t width = static_cast<std::size_t>(st.image_width);
  const char* header;
  if (st.output_colorspace == colorspace_grayscale) {
    header = "P5\n%ld %ld\n%d\n";
    p.row_bytes = width;
  } else if (st.output_colorspace == colorspace_rgb) {
    header = "P6\n%ld %ld\n%d\n";
    p.row_bytes = width * 3;
  } else {
    fail(st, "PPM output must be grayscale or RGB");
  }
  std::fprintf(st.dest_file, header, static_cast<long>(st.image_width),
               static_cast<long>(st.image_height), 255);
  p.ppm_row_buffer =
      static_cast<sample*>(st.sys_methods->alloc_small(p.row_bytes));
}

void ppm_put_rgb_rows(decoder_state& st, int num_rows, sample_image rows) {
  const std::size_t width = static_cast<std::size_t>(st.image_width);
  sample* const buffer = p.ppm_row_buffer;
  interleave_routine* const interleave = p.interleave;
  for (int row = 0; row < num_rows; row++) {
    interleave(rows[0][row], rows[1][row], rows[2][row], buffer, width);
    std::fwrite(buffer, 1, p.row_bytes, st.dest_file);
  }
}

void ppm_put_gray_rows(decoder_state& st, int num_rows, sample_image rows) {
  const std::int32_t width = st.image_width;
  sample* const buffer = p.ppm_row_buffer;
  for (int row = 0; row < num_rows; row++) {
    const sample* __restrict in = rows[0][row];
    sample* __restrict out = buffer;
    for (std::int32_t col = width; col > 0; col--) *out++ = *in++;
    std::fwrite(buffer, 1, p.row_bytes, st.dest_file);
  }
}

void ppm_put_mapped_rgb_rows(decoder_state& st, int num_rows,
                             sample_image rows) {
  const std::size_t width = static_cast<std::size_t>(st.image_width);
  sample* const buffer = p.ppm_row_buffer;
  for (int row = 0; row < num_rows; row++) {
    expand_mapped_pixels(rows[0][row], p.mapped_rgb, buffer, width);
    std::fwrite(buffer, 1, p.row_bytes, st.dest_file);
  }
}

void ppm_put_mapped_gray_rows(decoder_state& st, int num_rows,
                              sample_image rows) {
  const std::int32_t width = st.image_width;
  sample* const buffer = p.ppm_row_buffer;
  const sample* __restrict map = p.mapped_gray;
  for (int row = 0; row < num_rows; row++) {
    const sample* __restrict in = rows[0][row];
    sample* __restrict out = buffer;
    for (std::int32_t col = width; col > 0; col--) *out++ = map[*in++];
    std::fwrite(buffer, 1, p.row_bytes, st.dest_file);
  }
}

// Only switches to the colormapped rows; the colours are taken from the
// state's colormap fields.
void ppm_use_colormap(decoder_state& st, int, sample_array) {
  const int count = st.colormap_size < 256 ? st.colormap_size : 256;
  const sample_array map = st.colormap;
  if (st.output_colorspace == colorspace_rgb) {
    for (int i = 0; i < count; i++) {
      p.mapped_rgb[i][0] = map[0][i];
      p.mapped_rgb[i][1] = map[1][i];
      p.mapped_rgb[i][2] = map[2][i];
    }
    st.stage_methods->write_pixel_rows = ppm_put_mapped_rgb_rows;
  } else {
    for (int i = 0; i < count; i++) p.mapped_gray[i] = map[0][i];
    st.stage_methods->write_pixel_rows = ppm_put_mapped_gray_rows;
  }
}

void ppm_finish(decoder_state& st) {
  std::fflush(st.dest_file);
  if (std::ferror(st.dest_file)) fail(st, "Output file write error");
}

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
