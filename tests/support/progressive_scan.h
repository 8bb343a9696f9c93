// The scans of a progressive frame decoded into coefficients, without the
// pixel pipeline, for tests, benchmarks and fuzz targets: every scan's MCU
// geometry comes from the pipeline controller's own scan set-up, and its
// MCUs go to decode_mcu as blocks of one grid per frame component in the
// frame's interleaved MCU geometry (the coefficient driver's store, and
// the fixture writer's block_grid), zero before the first scan. The
// decoder keeps a block in zigzag order; the grids hand it on in natural
// order.
// Header-only, so the fuzz targets can use it without the fixture library.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "decoder/errors.h"
#include "decoder/state.h"
#include "input/bit_reader.h"
#include "pipeline/controller.h"

struct coefficient_grid {
  std::int32_t width = 0, height = 0;        // blocks
  std::vector<std::array<coef, 64>> blocks;  // raster order, natural order
  std::array<coef, 64>& at(std::int32_t row, std::int32_t col) {
    return blocks[static_cast<std::size_t>(row) * width + col];
  }
};

// After open_first_scan: decodes the scan read last and every scan after
// it, until read_scan_start finds none. Returns the number of scans.
// grids receives one grid per frame component. A row of MCUs goes to
// decode_mcu_run where the scan has one (as in the coefficient driver),
// unless mcu_runs is false: then every MCU goes to decode_mcu.
inline int decode_progressive_scans(decoder_state& st,
                                    std::vector<coefficient_grid>& grids,
                                    bool mcu_runs = true) {
  decoder_methods& m = *st.stage_methods;
  const std::int32_t mcus_across =
      (st.image_width + 8 * st.max_h_sampling - 1) / (8 * st.max_h_sampling);
  const std::int32_t mcu_rows =
      (st.image_height + 8 * st.max_v_sampling - 1) / (8 * st.max_v_sampling);
  grids.assign(static_cast<std::size_t>(st.component_count), {});
  for (int c = 0; c < st.component_count; c++) {
    coefficient_grid& g = grids[static_cast<std::size_t>(c)];
    g.width = mcus_across * st.components[c].h_sampling;
    g.height = mcu_rows * st.components[c].v_sampling;
    g.blocks.assign(static_cast<std::size_t>(g.width) * g.height, {});
  }
  int scans = 0;
  do {
    setup_scan_geometry(st);
    m.init_entropy_decoder(st);
    coef_block* list[max_blocks_in_mcu];
    std::int32_t steps[max_blocks_in_mcu];
    for (std::int32_t r = 0; r < st.mcu_rows; r++)
      for (std::int32_t mcu = 0; mcu < st.mcus_across; mcu++) {
        int n = 0;
        for (int ci = 0; ci < st.scan_component_count; ci++) {
          const component_info& c = *st.scan_components[ci];
          coefficient_grid& g = grids[static_cast<std::size_t>(c.frame_index)];
          for (int y = 0; y < c.mcu_blocks_high; y++)
            for (int x = 0; x < c.mcu_blocks_wide; x++) {
              auto& block =
                  g.at(r * c.mcu_blocks_high + y, mcu * c.mcu_blocks_wide + x);
              steps[n] = c.mcu_blocks_wide;
              list[n++] = reinterpret_cast<coef_block*>(block.data());
            }
        }
        if (mcu_runs && m.decode_mcu_run) {
          m.decode_mcu_run(st, list, steps, st.mcus_across);
          break;
        }
        m.decode_mcu(st, list);
      }
    m.term_entropy_decoder(st);
    scans++;
  } while (m.read_scan_start(st));
  for (coefficient_grid& g : grids)
    for (auto& b : g.blocks) {
      std::array<coef, 64> zigzag = b;
      for (int k = 0; k < 64; k++)
        b[static_cast<std::size_t>(zigzag_order[k])] =
            zigzag[static_cast<std::size_t>(k)];
    }
  return scans;
}
