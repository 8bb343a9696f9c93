// The one-pass quantizer with the real GIF writer, driven as the pipeline
// drives them (quantize_rows, then write_pixel_rows, strip by strip), for
// the tests and the differential fuzz target: at the plain kernel level the
// plain quantizer and compressor, above it the quantizer that compresses
// the rows itself once the writer hands its compressor over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "tests/support/kernel_levels.h"
#include "tests/support/records.h"
#include "tests/support/stage_harness.h"

// The GIF file of nc planes (each width x height samples, taken as RGB
// for three, grey for one) quantized to colors in strips of strip rows;
// empty when the quantizer refuses the colour count.
inline std::vector<std::uint8_t> one_pass_gif(
    kernel_level level, bool dither, int nc, int colors, int width, int height,
    int strip, const std::vector<sample>* planes) {
  std::FILE* f = std::tmpfile();
  if (f == nullptr) return {};
  try {
    kernel_level_cap_scope cap(level);
    test_records rec(nullptr, f);
    decoder_state& st = rec.st;
    st.clamp_table = clamp_table();
    st.component_count = static_cast<std::int16_t>(nc);
    st.converted_components = static_cast<std::int16_t>(nc);
    st.output_components = 1;
    st.output_colorspace = nc == 3 ? colorspace_rgb : colorspace_grayscale;
    st.image_width = width;
    st.image_height = height;
    st.desired_colors = colors;
    st.do_quantize = 1;
    st.do_two_pass = 0;
    st.do_dither = dither ? 1 : 0;
    rec.methods.convert_colors = [](decoder_state& s, int rows,
                                    std::int32_t cols, sample_image in,
                                    sample_image out) {
      for (int c = 0; c < s.converted_components; c++)
        for (int r = 0; r < rows; r++)
          std::memcpy(out[c][r], in[c][r], static_cast<std::size_t>(cols));
    };
    select_gif_writer(st);
    select_one_pass_quantizer(st);
    rec.methods.init_output(st);
    rec.methods.init_quantizer(st);
    std::vector<sample> out(static_cast<std::size_t>(strip) * width);
    std::vector<sample_row> out_rows;
    for (int r = 0; r < strip; r++)
      out_rows.push_back(out.data() + static_cast<std::size_t>(r) * width);
    for (int row = 0; row < height; row += strip) {
      const int n = height - row < strip ? height - row : strip;
      std::vector<sample_row> in[3];
      sample_array input[3] = {};
      for (int c = 0; c < nc; c++) {
        for (int r = 0; r < n; r++)
          in[c].push_back(const_cast<sample*>(planes[c].data()) +
                          static_cast<std::size_t>(row + r) * width);
        input[c] = in[c].data();
      }
      rec.methods.quantize_rows(st, n, input, out_rows.data());
      sample_array image[1] = {out_rows.data()};
      rec.methods.write_pixel_rows(st, n, image);
    }
    rec.methods.term_quantizer(st);
    rec.methods.term_output(st);
  } catch (const fatal_exit&) {
    std::fclose(f);
    return {};
  }
  std::vector<std::uint8_t> bytes;
  std::fflush(f);
  std::rewind(f);
  for (int ch; (ch = std::fgetc(f)) != EOF;)
    bytes.push_back(static_cast<std::uint8_t>(ch));
  std::fclose(f);
  return bytes;
}
