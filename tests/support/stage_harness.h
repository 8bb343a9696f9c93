// Stage harnesses shared by the tests, benchmarks and differential fuzz
// targets that drive one stage outside a decode: the sample clamp table the
// controller would build; records set up for the colour converter and for a
// one-pass quantizer run on samples that need no conversion; a two-pass
// histogram owned by the caller.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "quantize/two_pass.h"
#include "tests/support/records.h"

// Limits any index from -256 to 511 to 0..255, like the controller's table.
inline const sample* clamp_table() {
  static const struct table {
    sample bytes[768];
    table() {
      for (int x = -256; x < 512; x++)
        bytes[x + 256] = static_cast<sample>(x < 0 ? 0 : x > 255 ? 255 : x);
    }
  } t;
  return t.bytes + 256;
}

// YCbCr to RGB records; the caller installs the converter with a selector
// and then calls init_color_converter.
inline void set_up_ycc_rgb(test_records& rec) {
  rec.st.source_colorspace = colorspace_ycbcr;
  rec.st.component_count = 3;
  rec.st.output_colorspace = colorspace_rgb;
  rec.st.clamp_table = clamp_table();
}

// One-pass quantizer records for `components` planes `width` samples wide
// (three are taken as RGB, one as grey, four as four-component data): the
// colour conversion is a plain copy and the colormap hand-over does
// nothing. The caller installs the quantizer with a selector.
inline void set_up_one_pass(test_records& rec, int components, int colors,
                            bool dither, std::int32_t width) {
  rec.st.clamp_table = clamp_table();
  rec.st.component_count = static_cast<std::int16_t>(components);
  rec.st.converted_components = static_cast<std::int16_t>(components);
  rec.st.output_colorspace = components == 3   ? colorspace_rgb
                             : components == 1 ? colorspace_grayscale
                             : components == 4 ? colorspace_four_component
                                               : colorspace_unknown;
  rec.st.desired_colors = colors;
  rec.st.do_quantize = 1;
  rec.st.do_two_pass = 0;
  rec.st.do_dither = dither;
  rec.st.image_width = width;
  rec.methods.convert_colors = [](decoder_state& st, int rows,
                                  std::int32_t cols, sample_image in,
                                  sample_image out) {
    for (int c = 0; c < st.converted_components; c++)
      for (int r = 0; r < rows; r++)
        std::memcpy(out[c][r], in[c][r], static_cast<std::size_t>(cols));
  };
  rec.methods.receive_colormap = [](decoder_state&, int, sample_array) {};
}

// A two-pass histogram (or colour cache) of 64 blocks, all zero.
struct histogram_cells {
  std::vector<std::uint16_t> cells =
      std::vector<std::uint16_t>(64 * histogram_block_entries);
  histogram_block blocks[64];
  histogram_cells() {
    for (int i = 0; i < 64; i++)
      blocks[i] = cells.data() + i * histogram_block_entries;
  }
};
