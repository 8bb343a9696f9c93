// Entropy decoding without the pixel pipeline, for tests, benchmarks and
// fuzz targets: sets up the current scan's MCU geometry with the pipeline
// controller's own scan set-up, then runs decode_mcu over every MCU of the
// scan, handing each MCU's blocks to a visitor, and ends the scan with
// term_entropy_decoder, as the pipeline controller does. Header-only, so the
// fuzz targets can use it without the fixture library.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "decoder/errors.h"
#include "decoder/state.h"
#include "pipeline/controller.h"

// visit(const coef_block* blocks, int count) is called once per MCU.
template <class Visitor>
void decode_scan_mcus(decoder_state& st, Visitor&& visit) {
  decoder_methods& m = *st.stage_methods;
  setup_scan_geometry(st);
  m.init_entropy_decoder(st);
  coef_block blocks[max_blocks_in_mcu];
  coef_block* list[max_blocks_in_mcu];
  for (int i = 0; i < max_blocks_in_mcu; i++) list[i] = &blocks[i];
  const std::int64_t mcus = std::int64_t{st.mcus_across} * st.mcu_rows;
  // Only the MCU's own blocks are cleared, as the MCU-row decoders clear
  // exactly the blocks they hand over.
  const std::size_t used = sizeof(coef_block) * static_cast<std::size_t>(
                                                     st.mcu_block_total);
  for (std::int64_t n = 0; n < mcus; n++) {
    zero_fill(blocks, used);
    m.decode_mcu(st, list);
    visit(static_cast<const coef_block*>(blocks),
          static_cast<int>(st.mcu_block_total));
  }
  m.term_entropy_decoder(st);
}

// The same scan through the entropy decoder's row routine
// (decode_row_of_mcus), one MCU row at a time into one MCU row of
// coefficient buffers laid out as the pipeline controller's; visit is
// called with each MCU's blocks in decode_mcu's order, as above. The
// buffers are filled with junk before every row: the routine clears each
// block itself.
template <class Visitor>
void decode_scan_rows(decoder_state& st, Visitor&& visit) {
  decoder_methods& m = *st.stage_methods;
  setup_scan_geometry(st);
  m.init_entropy_decoder(st);
  const int count = st.scan_component_count;
  const std::int32_t mcus = st.mcus_across;
  std::vector<std::vector<coef_block>> storage;
  std::vector<block_row> rows;
  for (int ci = 0; ci < count; ci++) {
    const component_info& c = *st.scan_components[ci];
    for (int r = 0; r < c.mcu_blocks_high; r++)
      storage.emplace_back(static_cast<std::size_t>(c.mcu_blocks_wide) *
                           static_cast<std::size_t>(mcus));
  }
  for (auto& row : storage) rows.push_back(row.data());
  block_array coefs[4] = {};
  for (int ci = 0, n = 0; ci < count; ci++) {
    coefs[ci] = &rows[static_cast<std::size_t>(n)];
    n += st.scan_components[ci]->mcu_blocks_high;
  }
  coef_block blocks[max_blocks_in_mcu];
  for (std::int32_t row = 0; row < st.mcu_rows; row++) {
    for (auto& buffer : storage)
      std::memset(buffer.data(), 0x5A, buffer.size() * sizeof(coef_block));
    m.decode_row_of_mcus(st, coefs);
    for (std::int32_t mcu = 0; mcu < mcus; mcu++) {
      int n = 0;
      for (int ci = 0; ci < count; ci++) {
        const component_info& c = *st.scan_components[ci];
        for (int r = 0; r < c.mcu_blocks_high; r++)
          for (int x = 0; x < c.mcu_blocks_wide; x++)
            std::memcpy(blocks[n++], coefs[ci][r][mcu * c.mcu_blocks_wide + x],
                        sizeof(coef_block));
      }
      visit(static_cast<const coef_block*>(blocks), n);
    }
  }
  m.term_entropy_decoder(st);
}

// Folds the coefficients of count blocks into an FNV-1a style hash.
inline void hash_blocks(std::uint64_t& hash, const coef_block* blocks,
                        int count) {
  for (int b = 0; b < count; b++)
    for (coef v : blocks[b])
      hash = (hash ^ static_cast<std::uint16_t>(v)) * 1099511628211u;
}
