// Upsampling of subsampled components to full size (see upsample.h).

#include "pipeline/upsample.h"

#include <cstring>

#include "decoder/errors.h"
#include "decoder/selectors.h"

namespace {

// One row of the horizontal triangle filter: 2w output samples, each 3/4 of
// its nearer input sample and 1/4 of the next one on its side; the two
// outermost repeat the edge samples.
void double_width_row(const sample* __restrict in, sample* __restrict out,
                      std::int32_t w) {
  if (w == 1) {
    out[0] = out[1] = in[0];
    return;
  }
  int prev = in[0], cur = in[0], next = in[1];
  *out++ = static_cast<sample>(cur);
  *out++ = static_cast<sample>((3 * cur + next + 2) >> 2);
  for (std::int32_t c = 1; c < w - 1; c++) {
    prev = cur;
    cur = next;
    next = in[c + 1];
    *out++ = static_cast<sample>((prev + 3 * cur + 2) >> 2);
    *out++ = static_cast<sample>((3 * cur + next + 2) >> 2);
  }
  prev = cur;
  cur = next;
  *out++ = static_cast<sample>((3 * cur + prev + 2) >> 2);
  *out = static_cast<sample>(cur);
}

// One output row of the 2:1 filter in both directions: column sums
// s = 3 * cur + nb, each computed once and carried along.
void double_both_row(const sample* __restrict cur, const sample* __restrict nb,
                     sample* __restrict out, std::int32_t w) {
  int s_cur = 3 * cur[0] + nb[0];
  if (w == 1) {
    out[0] = out[1] = static_cast<sample>((4 * s_cur + 8) >> 4);
    return;
  }
  int s_next = 3 * cur[1] + nb[1];
  int s_prev;
  *out++ = static_cast<sample>((4 * s_cur + 8) >> 4);
  *out++ = static_cast<sample>((3 * s_cur + s_next + 8) >> 4);
  for (std::int32_t c = 1; c < w - 1; c++) {
    s_prev = s_cur;
    s_cur = s_next;
    s_next = 3 * cur[c + 1] + nb[c + 1];
    *out++ = static_cast<sample>((3 * s_cur + s_prev + 8) >> 4);
    *out++ = static_cast<sample>((3 * s_cur + s_next + 8) >> 4);
  }
  s_prev = s_cur;
  s_cur = s_next;
  *out++ = static_cast<sample>((3 * s_cur + s_prev + 8) >> 4);
  *out = static_cast<sample>((4 * s_cur + 8) >> 4);
}

template <int Factor>
void replicate_row(const sample* __restrict in, sample* __restrict out,
                   std::int32_t w) {
  for (std::int32_t c = 0; c < w; c++) {
    const sample x = *in++;
    for (int k = 0; k < Factor; k++) *out++ = x;
  }
}

// Input columns that fit the output at the given expansion; the pipeline's
// widths always fit, this only keeps a bad call inside the rows.
std::int32_t usable_width(std::int32_t input_width, std::int32_t output_width,
                          int factor) {
  const std::int32_t fit = output_width / factor;
  return input_width < fit ? input_width : fit;
}

}  // namespace

void upsample_full_size(decoder_state&, int, std::int32_t input_width,
                        int input_rows, std::int32_t output_width, int,
                        sample_array, sample_array current, sample_array,
                        sample_array output) {
  const std::int32_t w = usable_width(input_width, output_width, 1);
  if (w <= 0) return;
  for (int r = 0; r < input_rows; r++)
    std::memcpy(output[r], current[r], static_cast<std::size_t>(w));
}

void upsample_double_width(decoder_state&, int, std::int32_t input_width,
                           int input_rows, std::int32_t output_width, int,
                           sample_array, sample_array current, sample_array,
                           sample_array output) {
  const std::int32_t w = usable_width(input_width, output_width, 2);
  if (w <= 0) return;
  for (int r = 0; r < input_rows; r++)
    double_width_row(current[r], output[r], w);
}

void upsample_double_both(decoder_state&, int, std::int32_t input_width,
                          int input_rows, std::int32_t output_width, int,
                          sample_array above, sample_array current,
                          sample_array below, sample_array output) {
  const std::int32_t w = usable_width(input_width, output_width, 2);
  if (w <= 0) return;
  const int v = input_rows;
  for (int r = 0; r < v; r++) {
    const sample* upper_nb = r > 0 ? current[r - 1] : above[v - 1];
    const sample* lower_nb = r < v - 1 ? current[r + 1] : below[0];
    double_both_row(current[r], upper_nb, output[2 * r], w);
    double_both_row(current[r], lower_nb, output[2 * r + 1], w);
  }
}

void upsample_replicate(decoder_state& st, int ci, std::int32_t input_width,
                        int input_rows, std::int32_t output_width,
                        int output_rows, sample_array, sample_array current,
                        sample_array, sample_array output) {
  const int h = st.scan_components[ci]->h_sampling;
  const int fh = h > 0 ? st.max_h_sampling / h : 0;
  const int fv = input_rows > 0 ? output_rows / input_rows : 0;
  if (fh < 1 || fh > 4 || fv < 1) return;
  const std::int32_t w = usable_width(input_width, output_width, fh);
  if (w <= 0) return;
  const std::size_t out_bytes = static_cast<std::size_t>(w) * fh;
  for (int r = 0; r < input_rows; r++) {
    sample* first = output[r * fv];
    switch (fh) {
      case 1:
        std::memcpy(first, current[r], out_bytes);
        break;
      case 2:
        replicate_row<2>(current[r], first, w);
        break;
      case 3:
        replicate_row<3>(current[r], first, w);
        break;
      default:
        replicate_row<4>(current[r], first, w);
        break;
    }
    for (int j = 1; j < fv; j++)
      std::memcpy(output[r * fv + j], first, out_bytes);
  }
}

void select_upsampler(decoder_state& st) {
  if (st.ccir601_sampling) fail(st, "CCIR601 upsampling not implemented yet");
  decoder_methods& m = *st.stage_methods;
  const int big_h = st.max_h_sampling, big_v = st.max_v_sampling;
  const int count = st.scan_component_count < 4 ? st.scan_component_count : 4;
  for (int ci = 0; ci < 4; ci++) {
    if (ci >= count) {
      m.upsample_rows[ci] = nullptr;  // no such scan component
      continue;
    }
    const int h = st.scan_components[ci]->h_sampling;
    const int v = st.scan_components[ci]->v_sampling;
    upsample_routine* method;
    if (h == big_h && v == big_v)
      method = upsample_full_size;
    else if (2 * h == big_h && v == big_v)
      method = upsample_double_width;
    else if (2 * h == big_h && 2 * v == big_v)
      method = upsample_double_both;
    else if (h > 0 && v > 0 && big_h % h == 0 && big_v % v == 0)
      method = upsample_replicate;
    else
      fail(st, "Fractional upsampling not implemented yet");
    m.upsample_rows[ci] = method;
  }
  m.init_upsampler = do_nothing;
  m.term_upsampler = do_nothing;
}
