/*
 * Drives the MCU row functions on hand-built scan state instead of a JPEG stream. The fixture
 * installs a recorder as decode_mcu, so decode_mcu_row can be judged by the block pointers it
 * hands over and by their contents at that moment. A test adds its scan components first, then
 * calls select_mcu_row_decoder, and only then uses the installed methods. The transform tests
 * write coefficients themselves and compare the samples that reverse_dct_mcu_row leaves in the
 * output rows. The recorder's results are file-level variables, which the fixture constructor
 * resets for each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/support/records.h"
#include "tests/support/stage_harness.h"

namespace {

// What the recording decode_mcu saw: the first block of every call, and
// whether each block handed over was already cleared.
std::vector<coef_block*> seen_blocks;
bool all_cleared;

// Notes every block of the MCU in the order given. all_cleared is sticky: one nonzero coefficient
// in any call keeps it false for the rest of the test.
void record_mcu(decoder_state& st, coef_block* blocks[]) {
  for (int i = 0; i < st.mcu_block_total; i++) {
    seen_blocks.push_back(blocks[i]);
    for (coef v : *blocks[i]) all_cleared = all_cleared && v == 0;
  }
}

class McuRows : public testing::Test {
 protected:
  McuRows() {
    st.clamp_table = clamp_table();
    r.methods.decode_mcu = record_mcu;
    seen_blocks.clear();
    all_cleared = true;
  }

  // Scan component with the MCU geometry the scan set-up would give it.
  void add_component(int wide, int high, int padded_width) {
    // Takes the next free slot of comps, so a test can add four components at most.
    // mcu_block_total grows with each one: 2x2, 1x1 and 1x1 give 4 + 1 + 1 = 6.
    component_info& c = comps[st.scan_component_count];
    c.mcu_blocks_wide = static_cast<std::int16_t>(wide);
    c.mcu_blocks_high = static_cast<std::int16_t>(high);
    c.mcu_block_count = static_cast<std::int16_t>(wide * high);
    c.padded_width = padded_width;
    st.scan_components[st.scan_component_count++] = &c;
    st.mcu_block_total =
        static_cast<std::int16_t>(st.mcu_block_total + wide * high);
  }

  // A block buffer full of garbage, as a previous MCU row would leave it.
  block_array garbage_blocks(int width, int rows) {
    block_array a = r.sys.alloc_small_barray(width, rows);
    for (int y = 0; y < rows; y++)
      std::fill_n(&a[y][0][0], 64 * width, static_cast<coef>(0x5555));
    return a;
  }

  // Must stay ahead of st, which binds to a member of it; members are initialized in declaration
  // order.
  test_records r;
  decoder_state& st = r.st;
  component_info comps[4] = {};
};

TEST_F(McuRows, InterleavedBlocksComeInComponentThenRowOrder) {
  // A 17-pixel-wide image with 2x2 luminance and 1x1 chroma: two MCUs of
  // four luminance blocks (32 samples across) and one block per chroma.
  add_component(2, 2, 32);
  add_component(1, 1, 16);
  add_component(1, 1, 16);
  st.mcus_across = 2;
  select_mcu_row_decoder(st);
  block_array coefs[3] = {garbage_blocks(4, 2), garbage_blocks(2, 1),
                          garbage_blocks(2, 1)};
  r.methods.decode_mcu_row(st, coefs);

  block_array y = coefs[0], cb = coefs[1], cr = coefs[2];
  const std::vector<coef_block*> want = {
      &y[0][0], &y[0][1], &y[1][0], &y[1][1], &cb[0][0], &cr[0][0],  // MCU 0
      &y[0][2], &y[0][3], &y[1][2], &y[1][3], &cb[0][1], &cr[0][1],  // MCU 1
  };
  EXPECT_EQ(seen_blocks, want);
  EXPECT_TRUE(all_cleared);
}

TEST_F(McuRows, SingleComponentScanTakesOneBlockPerMcu) {
  comps[0].h_sampling = 2;  // the factors play no part in such a scan
  add_component(1, 1, 24);
  st.mcus_across = 3;
  select_mcu_row_decoder(st);
  block_array coefs[1] = {garbage_blocks(3, 1)};
  r.methods.decode_mcu_row(st, coefs);
  const std::vector<coef_block*> want = {&coefs[0][0][0], &coefs[0][0][1],
                                         &coefs[0][0][2]};
  EXPECT_EQ(seen_blocks, want);
  EXPECT_TRUE(all_cleared);
}

TEST_F(McuRows, TooManyBlocksPerMcuAreRefused) {
  message_capture cap;
  // 4 * 3 + 1 = 13 blocks, above the 10 that JPEG allows in an interleaved MCU.
  add_component(4, 3, 32);
  add_component(1, 1, 8);
  EXPECT_THROW(select_mcu_row_decoder(st), fatal_exit);
  EXPECT_EQ(cap.text(), "Sampling factors too large for interleaved scan\n");
}

TEST_F(McuRows, DriverShiftsAndClamps) {
  // For dc = -1016 the shift rounds down: -1012 >> 3 is -127, which gives 1. The last two cases
  // leave the formula, since 8192 would clamp to 255 but comes out as 0.
  const struct {
    coef dc;
    sample value;  // clamp(((dc + 4) >> 3) + 128)
  } cases[] = {
      {0, 128},    {80, 138},    {1008, 254}, {1016, 255},
      {1024, 255}, {-1016, 1},   {-1024, 0},  {-1032, 0},
      {3064, 255}, {-3072, 0},  // transform results 383 and -384
      {3072, 255}, {-3080, 0},  // one step beyond the table's reach
      {8000, 255}, {-8000, 0},   {8191, 255}, {-8192, 0},
      {8192, 0},   {-8193, 255},  // the row pass's 16-bit store wraps
  };
  add_component(1, 1, 16);
  select_mcu_row_decoder(st);
  block_array coefs[1] = {r.sys.alloc_small_barray(2, 1)};
  sample_array out[1] = {r.sys.alloc_small_sarray(16, 16)};
  for (const auto& c : cases) {
    // Rows 0 to 7 must keep the 7 written here, because the transform is told to start at output
    // row 8.
    for (int i = 0; i < 16; i++) std::memset(out[0][i], 7, 16);
    std::memset(coefs[0][0], 0, 2 * sizeof(coef_block));
    // The left block stays at 80, so (84 >> 3) + 128 = 138 in columns 0 to 7 shows that the right
    // block's value does not spill over.
    coefs[0][0][0][0] = 80;
    coefs[0][0][1][0] = c.dc;
    r.methods.reverse_dct_mcu_row(st, coefs, out, 8);
    for (int row = 0; row < 16; row++)
      for (int col = 0; col < 16; col++) {
        sample want = row < 8 ? 7 : col < 8 ? 138 : c.value;
        ASSERT_EQ(out[0][row][col], want) << c.dc << " " << row << "," << col;
      }
    EXPECT_EQ(coefs[0][0][1][0], c.dc);  // the transform works on a copy
  }
}

// Checks no sample values, only that full-range coefficients can be transformed and that the input
// blocks keep their bytes.
TEST_F(McuRows, DriverSurvivesExtremeBlocks) {
  add_component(1, 1, 16);
  select_mcu_row_decoder(st);
  block_array coefs[1] = {r.sys.alloc_small_barray(2, 1)};
  sample_array out[1] = {r.sys.alloc_small_sarray(16, 8)};
  for (int i = 0; i < 64; i++) {
    coefs[0][0][0][i] = (i % 2) ? 32767 : -32768;
    coefs[0][0][1][i] = (i % 5) ? -32768 : 32767;
  }
  block_row before = r.sys.alloc_small_barray(2, 1)[0];
  std::memcpy(before, coefs[0][0], 2 * sizeof(coef_block));
  r.methods.reverse_dct_mcu_row(st, coefs, out, 0);
  EXPECT_EQ(std::memcmp(before, coefs[0][0], 2 * sizeof(coef_block)), 0);
}

TEST_F(McuRows, DriverPlacesBlockRowsOfEachComponent) {
  add_component(2, 2, 16);  // two block rows of two blocks
  add_component(1, 1, 8);
  select_mcu_row_decoder(st);
  block_array coefs[2] = {r.sys.alloc_small_barray(2, 2),
                          r.sys.alloc_small_barray(1, 1)};
  std::memset(coefs[0][0], 0, 2 * sizeof(coef_block));
  std::memset(coefs[0][1], 0, 2 * sizeof(coef_block));
  std::memset(coefs[1][0], 0, sizeof(coef_block));
  coefs[0][0][0][0] = 8;    // 129
  coefs[0][0][1][0] = 16;   // 130
  coefs[0][1][0][0] = 24;   // 131
  coefs[0][1][1][0] = 32;   // 132
  coefs[1][0][0][0] = -16;  // 126
  sample_array out[2] = {r.sys.alloc_small_sarray(16, 20),
                         r.sys.alloc_small_sarray(8, 20)};
  // Output starts at row 4, so the first block row fills rows 4 to 11 and the second rows 12 to
  // 19. The probes below sit at block corners, such as [11][15], the last sample of the upper
  // right block.
  r.methods.reverse_dct_mcu_row(st, coefs, out, 4);
  EXPECT_EQ(out[0][4][0], 129);
  EXPECT_EQ(out[0][11][15], 130);
  EXPECT_EQ(out[0][12][7], 131);
  EXPECT_EQ(out[0][19][8], 132);
  EXPECT_EQ(out[1][4][0], 126);
  EXPECT_EQ(out[1][11][7], 126);
}

}  // namespace
