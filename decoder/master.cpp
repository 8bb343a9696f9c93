// Master control and default settings.

#include "decoder/master.h"

#include "decoder/errors.h"
#include "decoder/selectors.h"

// Takes one image from header to trailer: defaults, headers, the sizes derived from them, stage
// selection, then the init, run and term calls through the method table. Selection waits for the
// first scan header because it depends on component count, colour space and coding mode; the
// per-scan choices are left to a hook.
void set_decoder_defaults(decoder_state& st, int want_input_buffer) {
  decoder_methods& m = *st.stage_methods;
  st.components = nullptr;
  for (int i = 0; i < 4; i++) {
    st.quant_tables[i] = nullptr;
    st.dc_huff_tables[i] = nullptr;
    st.ac_huff_tables[i] = nullptr;
  }
  st.colormap = nullptr;
  st.output_colorspace = colorspace_rgb;
  st.source_colorspace = colorspace_unknown;
  st.gamma_value = 1.0;
  st.do_quantize = 0;
  st.do_two_pass = 1;
  st.do_dither = 1;
  st.desired_colors = 256;
  st.do_smoothing = 0;
  st.pair_upsample_flag = 0;
  if (want_input_buffer) {
    st.inbuf = static_cast<std::uint8_t*>(st.sys_methods->alloc_small(4100));
    // The first four bytes stay free for push-back, and a count of 0 marks the buffer as empty
    // until the byte source fills it.
    st.inbuf_next = st.inbuf + 4;
    st.inbuf_left = 0;
  }
  m.fill_input_buffer = fill_input_buffer;
  m.report_progress = no_progress;
}

void compute_component_sizes(decoder_state& st) {
  st.max_h_sampling = 1;
  st.max_v_sampling = 1;
  for (int ci = 0; ci < st.component_count; ci++) {
    const component_info& c = st.components[ci];
    if (c.h_sampling < 1 || c.h_sampling > 4 || c.v_sampling < 1 ||
        c.v_sampling > 4)
      fail(st, "Bogus sampling factors");
    if (c.h_sampling > st.max_h_sampling) st.max_h_sampling = c.h_sampling;
    if (c.v_sampling > st.max_v_sampling) st.max_v_sampling = c.v_sampling;
  }
  // A separate loop, since every division needs the final maxima. Sizes round up: width 227 with
  // factor 1 under a maximum of 2 gives (227 + 1) / 2 = 114.
  for (int ci = 0; ci < st.component_count; ci++) {
    component_info& c = st.components[ci];
    // Widths are at most 65535 and factors at most 4: 32 bits suffice.
    c.sample_width =
        (c.h_sampling * st.image_width + st.max_h_sampling - 1) /
        st.max_h_sampling;
    c.sample_height =
        (c.v_sampling * st.image_height + st.max_v_sampling - 1) /
        st.max_v_sampling;
  }
}

void select_per_scan_methods(decoder_state& st) {
  select_mcu_row_decoder(st);
  select_upsampler(st);
}

void read_first_scan_header(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  m.read_header(st);
  if (!m.read_scan_start(st)) fail(st, "Empty JPEG file");
}

void select_entropy_decoder(decoder_state& st, stage_routine* selector) {
  if (st.arithmetic_coding) fail(st, "Arithmetic coding not supported");
  if (!selector)
    selector = st.progressive_mode ? select_progressive_decoder
                                   : select_huffman_decoder;
  selector(st);
}

void open_first_scan(decoder_state& st, stage_routine* selector) {
  read_first_scan_header(st);
  compute_component_sizes(st);
  select_entropy_decoder(st, selector);
}

void select_whole_image_methods(decoder_state& st) {
  select_entropy_decoder(st);
  select_smoothing(st);
  select_color_converter(st);
  // Settled before the quantizer selectors run, because do_two_pass decides which of them installs
  // its routines. A one-component source therefore gets one pass.
  if (st.component_count != 3 || st.source_colorspace != colorspace_ycbcr)
    st.do_two_pass = 0;
  if (st.output_colorspace == colorspace_grayscale) st.do_two_pass = 0;
  select_one_pass_quantizer(st);
  select_two_pass_quantizer(st);
  select_pipeline(st);
  st.stage_methods->scan_method_hook = select_per_scan_methods;
}

void decompress_image(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  st.pass_count = 0;
  st.passes_done = 0;
  read_first_scan_header(st);
  // Needs the source colour space from the header, and settles output_colorspace and possibly
  // do_quantize before the selectors and tests below read them.
  m.select_output_methods(st);
  compute_component_sizes(st);
  select_whole_image_methods(st);
  m.init_output(st);
  m.init_color_converter(st);
  if (st.do_quantize) m.init_quantizer(st);
  m.run_pipeline(st);
  if (st.do_quantize) m.term_quantizer(st);
  m.term_color_converter(st);
  m.term_output(st);
  m.read_trailer(st);
  // Comes last because reading the trailer can still draw on the input buffer.
  st.sys_methods->release_all();
}
