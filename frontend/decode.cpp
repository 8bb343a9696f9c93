// Per-file set-up of the decoder records and the output-format hook.

#include "frontend/decode.h"

#include "decoder/errors.h"
#include "decoder/master.h"
#include "decoder/selectors.h"
#include "decoder/setup.h"

option_settings options;

namespace {
// The settings of the decode in progress, read by the output-format hook.
const option_settings* current_settings = &options;
}  // namespace

// Grey data gives grey output; everything else, four-component files
// included, gives RGB unless -g asked for grey.
void select_output_methods(decoder_state& st) {
  if (st.source_colorspace == colorspace_grayscale)
    st.output_colorspace = colorspace_grayscale;
  format_entry(current_settings->output_format).select_writer(st);
}

int decode_stream(std::FILE* input, std::FILE* output,
                  const option_settings& settings, progress_routine* progress,
                  setup_observer* observer, void* context) {
  decoder_state st{};
  decoder_methods methods{};
  system_methods sys{};
  current_settings = &settings;
  int status = 0;
  try {
    setup_decoder_records(st, methods, sys, input, output, 1);
    methods.select_output_methods = select_output_methods;
    st.do_smoothing = settings.want_block_smoothing;
    if (settings.want_grayscale) st.output_colorspace = colorspace_grayscale;
    if (settings.requested_colors > 0) {
      st.desired_colors = settings.requested_colors;
      st.do_quantize = 1;
    }
    st.do_two_pass = settings.want_two_pass;
    st.do_dither = settings.want_dithering;
    sys.memory_cap = settings.memory_limit;
    sys.verbosity = settings.trace_count;
    if (observer) observer(st, context);
    if (progress) methods.report_progress = progress;
    select_jpeg_reader(st);
    decompress_image(st);
  } catch (const fatal_exit&) {
    status = 1;
  }
  current_settings = &options;
  return status;
}
