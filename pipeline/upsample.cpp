// Upsampling of subsampled components to full size (see upsample.h).

#include "pipeline/upsample.h"

#include <cstring>

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/vector.h"

#if UNPIX_SSE2
#include <immintrin.h>
#endif

namespace {

#if UNPIX_SSE2

// Eight samples from p on, in 16-bit lanes.
inline __m128i load8(const sample* p) {
  return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                           _mm_setzero_si128());
}

// Sixteen samples from p on, in 16-bit lanes: lo gets the first eight.
inline void load16(const sample* p, __m128i& lo, __m128i& hi) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  lo = _mm_unpacklo_epi8(bytes, _mm_setzero_si128());
  hi = _mm_unpackhi_epi8(bytes, _mm_setzero_si128());
}

// Output samples 2c .. 2c + 15 from the 16-bit lanes of the even and the
// odd outputs, each at most 255: sample pairs are 16-bit lanes.
inline void store_pairs(sample* out, __m128i even, __m128i odd) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_or_si128(even, _mm_slli_epi16(odd, 8)));
}

// Column sums 3 x cur + nb of eight columns.
inline __m128i column_sums(__m128i cur, __m128i nb) {
  return _mm_add_epi16(_mm_add_epi16(cur, cur), _mm_add_epi16(cur, nb));
}

// Eight columns of the 2:1 filter in both directions from the column sums
// at c - 1, c and c + 1: (3 s + prev + 8) >> 4 and (3 s + next + 8) >> 4.
inline void double_both_8(__m128i prev, __m128i s, __m128i next, sample* out) {
  const __m128i t =
      _mm_add_epi16(_mm_add_epi16(s, s), _mm_add_epi16(s, _mm_set1_epi16(8)));
  store_pairs(out, _mm_srli_epi16(_mm_add_epi16(t, prev), 4),
              _mm_srli_epi16(_mm_add_epi16(t, next), 4));
}

#endif

// One row of the horizontal triangle filter: 2w output samples, each 3/4
// of its nearer input sample and 1/4 of the next one on its side; the
// outermost repeat the edge samples. One form only: the compiler
// vectorizes the inner loop, and hand-written SSE2 and AVX2 loops are no
// faster (SSE2 slower, AVX2 within 2 % of it in the kernel benchmark and
// in whole -P and -T runs on 4:2:2 photos; doc/HACKING.md).
void double_width_row(const sample* __restrict in, sample* __restrict out,
                      std::int32_t w) {
  if (w == 1) {
    out[0] = out[1] = in[0];
    return;
  }
  out[0] = in[0];
  out[1] = static_cast<sample>((3 * in[0] + in[1] + 2) >> 2);
  for (std::int32_t c = 1; c < w - 1; c++) {
    const int t = 3 * in[c] + 2;
    out[2 * c] = static_cast<sample>((in[c - 1] + t) >> 2);
    out[2 * c + 1] = static_cast<sample>((t + in[c + 1]) >> 2);
  }
  out[2 * w - 2] = static_cast<sample>((3 * in[w - 1] + in[w - 2] + 2) >> 2);
  out[2 * w - 1] = in[w - 1];
}

// Output columns c .. w - 1 (1 <= c <= w - 1) of one row of the 2:1 filter
// in both directions: column sums s = 3 * cur + nb, each computed once and
// carried along. With sse2 set, inner columns are done 16 and then 8 at a
// time: s is at most 1020 and 3 s + s + 8 at most 4088, which fits 16 bits.
template <bool sse2>
inline void double_both_rest(const sample* __restrict cur,
                             const sample* __restrict nb,
                             sample* __restrict out, std::int32_t w,
                             std::int32_t c) {
#if UNPIX_SSE2
  if constexpr (sse2) {
    __m128i s[3][2], x[2], y[2];
    for (; c + 17 <= w; c += 16) {  // reads columns c - 1 .. c + 16
      for (int k = 0; k < 3; k++) {
        load16(cur + c - 1 + k, x[0], x[1]);
        load16(nb + c - 1 + k, y[0], y[1]);
        s[k][0] = column_sums(x[0], y[0]);
        s[k][1] = column_sums(x[1], y[1]);
      }
      double_both_8(s[0][0], s[1][0], s[2][0], out + 2 * c);
      double_both_8(s[0][1], s[1][1], s[2][1], out + 2 * c + 16);
    }
    for (; c + 9 <= w; c += 8)  // reads columns c - 1 .. c + 8
      double_both_8(column_sums(load8(cur + c - 1), load8(nb + c - 1)),
                    column_sums(load8(cur + c), load8(nb + c)),
                    column_sums(load8(cur + c + 1), load8(nb + c + 1)),
                    out + 2 * c);
  }
#endif
  int s_cur = 3 * cur[c - 1] + nb[c - 1];
  int s_next = 3 * cur[c] + nb[c];
  int s_prev;
  for (; c < w - 1; c++) {
    s_prev = s_cur;
    s_cur = s_next;
    s_next = 3 * cur[c + 1] + nb[c + 1];
    out[2 * c] = static_cast<sample>((3 * s_cur + s_prev + 8) >> 4);
    out[2 * c + 1] = static_cast<sample>((3 * s_cur + s_next + 8) >> 4);
  }
  s_prev = s_cur;
  s_cur = s_next;
  out[2 * w - 2] = static_cast<sample>((3 * s_cur + s_prev + 8) >> 4);
  out[2 * w - 1] = static_cast<sample>((4 * s_cur + 8) >> 4);
}

// The first two output samples of a row of the 2:1 filter in both
// directions (w >= 2).
inline void double_both_head(const sample* __restrict cur,
                             const sample* __restrict nb,
                             sample* __restrict out) {
  const int s0 = 3 * cur[0] + nb[0], s1 = 3 * cur[1] + nb[1];
  out[0] = static_cast<sample>((4 * s0 + 8) >> 4);
  out[1] = static_cast<sample>((3 * s0 + s1 + 8) >> 4);
}

// One output row of the 2:1 filter in both directions.
template <bool sse2>
void double_both_row(const sample* __restrict cur, const sample* __restrict nb,
                     sample* __restrict out, std::int32_t w) {
  if (w == 1) {
    out[0] = out[1] = static_cast<sample>((4 * (3 * cur[0] + nb[0]) + 8) >> 4);
    return;
  }
  double_both_head(cur, nb, out);
  double_both_rest<sse2>(cur, nb, out, w, 1);
}

#if UNPIX_AVX2

// Sixteen samples from p on, in the 16-bit lanes of a 256-bit vector.
UNPIX_TARGET_AVX2 inline __m256i load16w(const sample* p) {
  return _mm256_cvtepu8_epi16(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Output samples 2c .. 2c + 31 from the even and the odd outputs of
// sixteen columns, each at most 255.
UNPIX_TARGET_AVX2 inline void store_pairs16(sample* out, __m256i even,
                                            __m256i odd) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_or_si256(even, _mm256_slli_epi16(odd, 8)));
}

// The upper and the lower output row of one input row of the 2:1 filter in
// both directions, sixteen inner columns at a time, as double_both_8 does
// eight: both rows share 3 x cur of each column.
UNPIX_TARGET_AVX2 void double_both_pair_avx2(const sample* __restrict cur,
                                             const sample* __restrict up,
                                             const sample* __restrict down,
                                             sample* __restrict out_up,
                                             sample* __restrict out_down,
                                             std::int32_t w) {
  if (w == 1) {
    double_both_row<false>(cur, up, out_up, w);
    double_both_row<false>(cur, down, out_down, w);
    return;
  }
  double_both_head(cur, up, out_up);
  double_both_head(cur, down, out_down);
  std::int32_t c = 1;
  const __m256i eight = _mm256_set1_epi16(8);
  for (; c + 17 <= w; c += 16) {  // reads columns c - 1 .. c + 16
    __m256i su[3], sd[3];
    for (int k = 0; k < 3; k++) {
      const __m256i x = load16w(cur + c - 1 + k);
      const __m256i x3 = _mm256_add_epi16(_mm256_add_epi16(x, x), x);
      su[k] = _mm256_add_epi16(x3, load16w(up + c - 1 + k));
      sd[k] = _mm256_add_epi16(x3, load16w(down + c - 1 + k));
    }
    const __m256i tu = _mm256_add_epi16(
        _mm256_add_epi16(su[1], su[1]), _mm256_add_epi16(su[1], eight));
    const __m256i td = _mm256_add_epi16(
        _mm256_add_epi16(sd[1], sd[1]), _mm256_add_epi16(sd[1], eight));
    store_pairs16(out_up + 2 * c,
                  _mm256_srli_epi16(_mm256_add_epi16(tu, su[0]), 4),
                  _mm256_srli_epi16(_mm256_add_epi16(tu, su[2]), 4));
    store_pairs16(out_down + 2 * c,
                  _mm256_srli_epi16(_mm256_add_epi16(td, sd[0]), 4),
                  _mm256_srli_epi16(_mm256_add_epi16(td, sd[2]), 4));
  }
  double_both_rest<true>(cur, up, out_up, w, c);
  double_both_rest<true>(cur, down, out_down, w, c);
}

#endif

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

namespace {

template <bool sse2>
void double_both_rows(std::int32_t input_width, int input_rows,
                      std::int32_t output_width, sample_array above,
                      sample_array current, sample_array below,
                      sample_array output) {
  const std::int32_t w = usable_width(input_width, output_width, 2);
  if (w <= 0) return;
  const int v = input_rows;
  for (int r = 0; r < v; r++) {
    const sample* upper_nb = r > 0 ? current[r - 1] : above[v - 1];
    const sample* lower_nb = r < v - 1 ? current[r + 1] : below[0];
    double_both_row<sse2>(current[r], upper_nb, output[2 * r], w);
    double_both_row<sse2>(current[r], lower_nb, output[2 * r + 1], w);
  }
}

}  // namespace

void upsample_double_width(decoder_state&, int, std::int32_t input_width,
                           int input_rows, std::int32_t output_width, int,
                           sample_array, sample_array current, sample_array,
                           sample_array output) {
  const std::int32_t w = usable_width(input_width, output_width, 2);
  if (w <= 0) return;
  for (int r = 0; r < input_rows; r++)
    double_width_row(current[r], output[r], w);
}

void upsample_double_both_plain(decoder_state&, int, std::int32_t input_width,
                                int input_rows, std::int32_t output_width, int,
                                sample_array above, sample_array current,
                                sample_array below, sample_array output) {
  double_both_rows<false>(input_width, input_rows, output_width, above, current,
                          below, output);
}

#if UNPIX_SSE2

// Measured against the plain twin (doc/HACKING.md, "Measured gains"): 4.8
// to 7.0 times as fast. With the AVX2 form it saves 24 to 30 % of -P, -T
// and -P -b on a 4:2:0 photo, 5 to 8 % of GIF and -q 256 -1; the AVX2
// form's share is given with it.
void upsample_double_both_sse2(decoder_state&, int, std::int32_t input_width,
                               int input_rows, std::int32_t output_width, int,
                               sample_array above, sample_array current,
                               sample_array below, sample_array output) {
  double_both_rows<true>(input_width, input_rows, output_width, above, current,
                         below, output);
}

#endif

#if UNPIX_AVX2

// Measured against the SSE2 form (doc/HACKING.md, "Measured gains"): 2.4 to 3.3
// times as fast; it saves 4 to 8 % of -P, -T and -P -b on a 4:2:0 photo, 1 to 2
// % of GIF and -q 256 -1.
UNPIX_TARGET_AVX2 void upsample_double_both_avx2(
    decoder_state&, int, std::int32_t input_width, int input_rows,
    std::int32_t output_width, int, sample_array above, sample_array current,
    sample_array below, sample_array output) {
  const std::int32_t w = usable_width(input_width, output_width, 2);
  if (w <= 0) return;
  const int v = input_rows;
  for (int r = 0; r < v; r++)
    double_both_pair_avx2(current[r], r > 0 ? current[r - 1] : above[v - 1],
                          r < v - 1 ? current[r + 1] : below[0],
                          output[2 * r], output[2 * r + 1], w);
}

#endif

upsample_routine* upsample_double_both(kernel_level level) {
  return pick_form(level, upsample_double_both_plain,
                   UNPIX_SSE2_FORM(upsample_double_both_sse2),
                   UNPIX_AVX2_FORM(upsample_double_both_avx2));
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
  const kernel_level level = image_kernel_level();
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
      method = upsample_double_both(level);
    else if (h > 0 && v > 0 && big_h % h == 0 && big_v % v == 0)
      method = upsample_replicate;
    else
      fail(st, "Fractional upsampling not implemented yet");
    m.upsample_rows[ci] = method;
  }
  m.init_upsampler = do_nothing;
  m.term_upsampler = do_nothing;
}
