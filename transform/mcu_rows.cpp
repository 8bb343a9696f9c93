// MCU-row decoders and the reverse-DCT driver. The decoders clear one MCU
// row of coefficient blocks and hand decode_mcu the blocks of each MCU in
// T.81 interleaved order; the driver transforms a copy of every block, adds
// the level shift of 128 and stores samples limited to 0..255.
// The store-row driver does the same for rows of a progressive frame's
// coefficient store, which it dequantizes on the way in.
// Installs init_mcu_row_decoder, decode_mcu_row, reverse_dct_mcu_row,
// reverse_dct_store_row and term_mcu_row_decoder; keeps no state.

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/vector.h"
#include "transform/idct.h"

namespace {

void decode_single_component_row(decoder_state& st, block_array coefs[]) {
  decode_mcu_routine* decode_mcu = st.stage_methods->decode_mcu;
  const std::int32_t mcus = st.mcus_across;
  block_row row = coefs[0][0];
  zero_fill(row, static_cast<std::size_t>(mcus) * sizeof(coef_block));
  coef_block* list[1];
  for (std::int32_t m = 0; m < mcus; m++) {
    list[0] = &row[m];
    decode_mcu(st, list);
  }
}

void decode_interleaved_row(decoder_state& st, block_array coefs[]) {
  decode_mcu_routine* decode_mcu = st.stage_methods->decode_mcu;
  const std::int32_t mcus = st.mcus_across;
  const int count = st.scan_component_count;
  for (int ci = 0; ci < count; ci++) {
    const component_info& c = *st.scan_components[ci];
    for (int r = 0; r < c.mcu_blocks_high; r++)
      zero_fill(coefs[ci][r], static_cast<std::size_t>(c.mcu_blocks_wide) *
                                  static_cast<std::size_t>(mcus) *
                                  sizeof(coef_block));
  }
  coef_block* list[max_blocks_in_mcu];
  for (std::int32_t m = 0; m < mcus; m++) {
    int n = 0;
    for (int ci = 0; ci < count; ci++) {
      const component_info& c = *st.scan_components[ci];
      const std::int32_t first = m * c.mcu_blocks_wide;
      for (int r = 0; r < c.mcu_blocks_high; r++)
        for (int x = 0; x < c.mcu_blocks_wide; x++)
          list[n++] = &coefs[ci][r][first + x];
    }
    decode_mcu(st, list);
  }
}

// row_to_samples: the form of the transform that the selector chose.
template <idct_row_routine row_to_samples>
void reverse_dct_row(decoder_state& st, block_array coefs[],
                     sample_array output[], std::int32_t first_row) {
  const sample* clamp = st.clamp_table;
  const int count = st.scan_component_count;
  for (int ci = 0; ci < count; ci++) {
    const component_info& c = *st.scan_components[ci];
    const std::int32_t blocks = c.padded_width / 8;
    for (int r = 0; r < c.mcu_blocks_high; r++) {
      const block_row in = coefs[ci][r];
      sample_row* rows = output[ci] + first_row + 8 * r;
      row_to_samples(in, blocks, rows, clamp);
    }
  }
}

// The same for rows of the coefficient store: row_to_samples dequantizes
// with the component's table at its first scan.
template <idct_zigzag_row_routine row_to_samples>
void reverse_dct_store_row(decoder_state& st, block_array coefs[],
                           sample_array output[], std::int32_t first_row) {
  const sample* clamp = st.clamp_table;
  const int count = st.scan_component_count;
  for (int ci = 0; ci < count; ci++) {
    const component_info& c = *st.scan_components[ci];
    const std::int32_t blocks = c.padded_width / 8;
    for (int r = 0; r < c.mcu_blocks_high; r++) {
      sample_row* rows = output[ci] + first_row + 8 * r;
      row_to_samples(coefs[ci][r], blocks, rows, clamp, *c.first_scan_quant);
    }
  }
}

}  // namespace

void select_mcu_row_decoder(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  // The block list of one MCU has room for max_blocks_in_mcu; the scan set-up
  // refuses larger MCUs already, this keeps the list safe regardless.
  int blocks = 0;
  for (int ci = 0; ci < st.scan_component_count; ci++)
    blocks += st.scan_components[ci]->mcu_blocks_wide *
              st.scan_components[ci]->mcu_blocks_high;
  if (st.scan_component_count > 1 && blocks > max_blocks_in_mcu)
    fail(st, "Sampling factors too large for interleaved scan");
  m.init_mcu_row_decoder = do_nothing;
  // The entropy decoder's own row routine when it has one (it clears and
  // decodes the same blocks in the same order), else an MCU at a time.
  if (m.decode_row_of_mcus)
    m.decode_mcu_row = m.decode_row_of_mcus;
  else
    m.decode_mcu_row = st.scan_component_count == 1
                           ? decode_single_component_row
                           : decode_interleaved_row;
  m.reverse_dct_mcu_row = pick_form(
      image_kernel_level(), reverse_dct_row<inverse_dct_row_to_samples_plain>,
      UNPIX_SSE2_FORM(reverse_dct_row<inverse_dct_row_to_samples_sse2>),
      UNPIX_AVX2_FORM(reverse_dct_row<inverse_dct_row_to_samples_avx2>));
  m.reverse_dct_store_row = pick_form(
      image_kernel_level(),
      reverse_dct_store_row<inverse_dct_zigzag_row_to_samples_plain>,
      UNPIX_SSE2_FORM(
          reverse_dct_store_row<inverse_dct_zigzag_row_to_samples_sse2>),
      UNPIX_AVX2_FORM(
          reverse_dct_store_row<inverse_dct_zigzag_row_to_samples_avx2>));
  m.term_mcu_row_decoder = do_nothing;
}
