// Entropy decoding without the pixel pipeline, for tests, benchmarks and
// fuzz targets: sets up the current scan's MCU geometry with the pipeline
// controller's own scan set-up, then runs decode_mcu over every MCU of the
// scan, handing each MCU's blocks to a visitor, and ends the scan with
// term_entropy_decoder, as the pipeline controller does. Header-only, so the
// fuzz targets can use it without the fixture library.
#pragma once

#include <cstdint>

#include "decoder/errors.h"
#include "decoder/state.h"
#include "pipeline/controller.h"

// visit(const coef_block* blocks, int count) is called once per MCU.
template <class Visitor>
void decode_scan_mcus(decoder_state& st, Visitor&& visit) {
  decoder_methods& m = *st.stage_methods;
  stage_routine* hook = m.scan_method_hook;
  m.scan_method_hook = do_nothing;
  if (st.scan_component_count == 1)
    setup_single_component_scan(st);
  else
    setup_interleaved_scan(st);
  m.scan_method_hook = hook;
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

// Folds the coefficients of count blocks into an FNV-1a style hash.
inline void hash_blocks(std::uint64_t& hash, const coef_block* blocks,
                        int count) {
  for (int b = 0; b < count; b++)
    for (coef v : blocks[b])
      hash = (hash ^ static_cast<std::uint16_t>(v)) * 1099511628211u;
}
