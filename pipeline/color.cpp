// Colour conversion: YCbCr to RGB by table lookup in fixed point, luminance
// extraction for grayscale output, or a plain copy. The selector checks
// source_colorspace against component_count and output_colorspace, sets
// converted_components and output_components and installs
// init_color_converter, convert_colors and term_color_converter. State: the
// four YCbCr tables (small-object pool), rebuilt by init_color_converter.

#include "decoder/errors.h"
#include "decoder/selectors.h"

namespace {

struct color_module {
  // Indexed by a chrominance sample. cr_to_r and cb_to_b are rounded
  // offsets; the green tables keep 16 fraction bits, cb_to_g carries the
  // rounding half, so both green parts are summed before one rounding.
  const std::int32_t* cr_to_r = nullptr;
  const std::int32_t* cb_to_b = nullptr;
  const std::int32_t* cr_to_g = nullptr;
  const std::int32_t* cb_to_g = nullptr;
};
color_module cm;

std::int32_t* alloc_table(decoder_state& st) {
  return static_cast<std::int32_t*>(
      st.sys_methods->alloc_small(256 * sizeof(std::int32_t)));
}

void init_ycc_rgb(decoder_state& st) {
  cm = {};
  std::int32_t* cr_r = alloc_table(st);
  std::int32_t* cb_b = alloc_table(st);
  std::int32_t* cr_g = alloc_table(st);
  std::int32_t* cb_g = alloc_table(st);
  for (std::int32_t i = 0; i < 256; i++) {
    const std::int32_t x2 = 2 * i - 255;  // twice (sample - 127.5)
    cr_r[i] = (45941 * x2 + 32768) >> 16;
    cb_b[i] = (58065 * x2 + 32768) >> 16;
    cr_g[i] = -23401 * x2;
    cb_g[i] = -11277 * x2 + 32768;
  }
  cm.cr_to_r = cr_r;
  cm.cb_to_b = cb_b;
  cm.cr_to_g = cr_g;
  cm.cb_to_g = cb_g;
}

void ycc_rgb_convert(decoder_state& st, int num_rows, std::int32_t num_cols,
                     sample_image input, sample_image output) {
  const sample* __restrict clamp = st.clamp_table;
  const std::int32_t* __restrict cr_r = cm.cr_to_r;
  const std::int32_t* __restrict cb_b = cm.cb_to_b;
  const std::int32_t* __restrict cr_g = cm.cr_to_g;
  const std::int32_t* __restrict cb_g = cm.cb_to_g;
  for (int r = 0; r < num_rows; r++) {
    const sample* __restrict in_y = input[0][r];
    const sample* __restrict in_cb = input[1][r];
    const sample* __restrict in_cr = input[2][r];
    sample* __restrict out_r = output[0][r];
    sample* __restrict out_g = output[1][r];
    sample* __restrict out_b = output[2][r];
    for (std::int32_t c = 0; c < num_cols; c++) {
      const int y = in_y[c], cb = in_cb[c], cr = in_cr[c];
      out_r[c] = clamp[y + cr_r[cr]];
      out_g[c] = clamp[y + ((cb_g[cb] + cr_g[cr]) >> 16)];
      out_b[c] = clamp[y + cb_b[cb]];
    }
  }
}

void grayscale_convert(decoder_state&, int num_rows, std::int32_t num_cols,
                       sample_image input, sample_image output) {
  duplicate_sample_rows(input[0], 0, output[0], 0, num_rows, num_cols);
}

void copy_convert(decoder_state& st, int num_rows, std::int32_t num_cols,
                  sample_image input, sample_image output) {
  for (int ci = 0; ci < st.component_count; ci++)
    duplicate_sample_rows(input[ci], 0, output[ci], 0, num_rows, num_cols);
}

}  // namespace

void select_color_converter(decoder_state& st) {
  const std::int32_t source = st.source_colorspace;
  const int count = st.component_count;
  switch (source) {
    case colorspace_grayscale:
      if (count != 1) fail(st, "Bogus JPEG colorspace");
      break;
    case colorspace_rgb:
    case colorspace_ycbcr:
    case colorspace_ids_145:
      if (count != 3) fail(st, "Bogus JPEG colorspace");
      break;
    case colorspace_four_component:
      if (count != 4) fail(st, "Bogus JPEG colorspace");
      break;
    default:
      fail(st, "Unsupported JPEG colorspace");
  }

  decoder_methods& m = *st.stage_methods;
  m.init_color_converter = do_nothing;
  m.term_color_converter = do_nothing;
  const std::int32_t wanted = st.output_colorspace;
  if (wanted == colorspace_grayscale) {
    if (source != colorspace_grayscale && source != colorspace_ycbcr &&
        source != colorspace_ids_145)
      fail(st, "Unsupported color conversion request");
    st.converted_components = 1;
    m.convert_colors = grayscale_convert;
  } else if (wanted == colorspace_rgb) {
    if (source == colorspace_ycbcr) {
      m.init_color_converter = init_ycc_rgb;
      m.convert_colors = ycc_rgb_convert;
    } else if (source == colorspace_rgb) {
      m.convert_colors = copy_convert;
    } else {
      fail(st, "Unsupported color conversion request");
    }
    st.converted_components = 3;
  } else {
    if (wanted != source) fail(st, "Unsupported color conversion request");
    st.converted_components = static_cast<std::int16_t>(count);
    m.convert_colors = copy_convert;
  }
  st.output_components = st.do_quantize ? 1 : st.converted_components;
}
