// Sequential Huffman decoder: the stage's module, the plain decoder (one
// code bit at a time), the scan set-up and the selectors. The bit reader
// both decoders share is input/bit_reader.h; the look-up decoder is
// input/huffman_lookup.h.

#include "input/huffman.h"

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/vector.h"
#include "input/bit_reader.h"
#include "input/huffman_lookup.h"

namespace {

struct huffman_module {
  // The plain decoder's bits, and the look-up decoder's whenever it is not
  // reading ahead; reset by init_entropy_decoder.
  bit_reader bits = {};
  // Tables of each scan component, looked up once per scan.
  const huff_table* dc_table[4] = {};
  const huff_table* ac_table[4] = {};
  const std::int16_t* quant[4] = {};
  lookup_decoder lookup = {};
};
huffman_module hm;

// ---- the plain decoder: one bit at a time ----------------------------------

// One MCU, one bit at a time.
void decode_mcu_plain(decoder_state& st, coef_block* blocks[]) {
  if (restart_due(st)) read_restart(hm.bits);
  count_mcu(st);
  bit_reader bs = hm.bits;
  for (int b = 0; b < st.mcu_block_total; b++) {
    int ci = st.mcu_block_owner[b];
    const std::int16_t* q = hm.quant[ci];
    coef* block = *blocks[b];

    std::int32_t diff = dc_difference(bs, decode_symbol(bs, *hm.dc_table[ci]));
    block[0] = predicted_dc(st.dc_predictors[ci], diff, q[0]);

    const huff_table& ac = *hm.ac_table[ci];
    for (int k = 1; k < 64;) {
      std::int32_t sym = decode_symbol(bs, ac);
      int size = sym & 15;
      int run = sym >> 4;
      if (size) {
        k += run;
        std::int32_t value = extend(get_bits(bs, size), size);
        // A run past the block's end (corrupt data) ends the block; its
        // value has nowhere to go.
        if (k > 63) break;
        block[zigzag_order[k]] = static_cast<coef>(value * q[k]);
        k++;
      } else {
        if (run != 15) break;  // end of block
        k += 16;               // sixteen zeros
      }
    }
  }
  hm.bits = bs;
}

// Where the blocks of one MCU row lie: block b of MCU m (in decode_mcu's
// order: each scan component's blocks together, row by row) is
// first[b] + m * step[b].
void row_block_list(const decoder_state& st, block_array coefs[],
                    coef_block* first[], std::int32_t step[]) {
  int b = 0;
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    const component_info& c = *st.scan_components[ci];
    for (int r = 0; r < c.mcu_blocks_high; r++)
      for (int x = 0; x < c.mcu_blocks_wide && b < max_blocks_in_mcu; x++) {
        first[b] = &coefs[ci][r][x];
        step[b++] = c.mcu_blocks_wide;
      }
  }
}

// One MCU row, one MCU at a time, each block cleared before it is decoded.
void decode_row_plain(decoder_state& st, block_array coefs[]) {
  coef_block* first[max_blocks_in_mcu];
  std::int32_t step[max_blocks_in_mcu];
  row_block_list(st, coefs, first, step);
  coef_block* list[max_blocks_in_mcu];
  for (std::int32_t m = 0; m < st.mcus_across; m++) {
    for (int b = 0; b < st.mcu_block_total; b++) {
      list[b] = first[b] + m * step[b];
      zero_fill(list[b], sizeof(coef_block));
    }
    decode_mcu_plain(st, list);
  }
}

// ---- the look-up decoder and the scan set-up --------------------------------

void decode_mcu_with_lookup(decoder_state& st, coef_block* blocks[]) {
  decode_mcu_lookup(st, blocks, hm.lookup);
}

void decode_row_with_lookup(decoder_state& st, block_array coefs[]) {
  coef_block* first[max_blocks_in_mcu];
  std::int32_t step[max_blocks_in_mcu];
  row_block_list(st, coefs, first, step);
  decode_row_lookup(st, first, step, hm.lookup);
}

void init_entropy_decoder(decoder_state& st) {
  hm = {};
  start_bit_reader(hm.bits, st);
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    const component_info& c = *st.scan_components[ci];
    huff_table* dc = c.dc_table_no >= 0 && c.dc_table_no <= 3
                         ? st.dc_huff_tables[c.dc_table_no]
                         : nullptr;
    huff_table* ac = c.ac_table_no >= 0 && c.ac_table_no <= 3
                         ? st.ac_huff_tables[c.ac_table_no]
                         : nullptr;
    if (!dc || !ac) fail(st, "Use of undefined Huffman table");
    build_decoding_tables(*dc);
    build_decoding_tables(*ac);
    quant_table* q = c.quant_table_no >= 0 && c.quant_table_no <= 3
                         ? st.quant_tables[c.quant_table_no]
                         : nullptr;
    if (!q) fail(st, "Use of undefined quantization table");
    hm.dc_table[ci] = dc;
    hm.ac_table[ci] = ac;
    hm.quant[ci] = q->entry;
    st.dc_predictors[ci] = 0;
  }
  start_lookup_decoder(hm.lookup, st, hm.bits, hm.dc_table, hm.ac_table,
                       hm.quant);
  st.restarts_left = static_cast<std::int16_t>(st.restart_interval);
  st.expected_restart = 0;
}

// Hands the bytes the look-up decoder read ahead back to the input.
void term_entropy_decoder(decoder_state&) { stop_reading_ahead(hm.lookup); }

}  // namespace

void build_decoding_tables(huff_table& t) {
  // Code length of every symbol, ended by 0. The reader caps the symbols
  // at 256; the cap here keeps any counts inside the lists.
  std::uint8_t size_of[257];
  int total = 0;
  for (int l = 1; l <= 16; l++)
    for (int i = 0; i < t.bits[l] && total < 256; i++)
      size_of[total++] = static_cast<std::uint8_t>(l);
  size_of[total] = 0;

  // Codes in 16-bit arithmetic: overfull counts wrap.
  std::uint16_t code_of[256];
  std::uint16_t code = 0;
  int size = size_of[0];
  for (int p = 0; size_of[p];) {
    while (size_of[p] == size) code_of[p++] = code++;
    code = static_cast<std::uint16_t>(code << 1);
    size++;
  }

  int p = 0;
  for (int l = 1; l <= 16; l++) {
    int count = t.bits[l];
    if (count == 0 || p + count > total) {
      t.maxcode[l] = -1;
      continue;
    }
    t.valptr[l] = static_cast<std::int16_t>(p);
    t.mincode[l] = code_of[p];
    p += count;
    t.maxcode[l] = code_of[p - 1];
  }
  t.maxcode[17] = 0xFFFFF;
}

// The plain decoder at the plain kernel level, the look-up one above it.
// The look-up decoder, measured against the plain one (doc/HACKING.md,
// "Measured gains"): 3.0 (quality 75) to 3.8 (quality 95) times as fast in
// entropy decoding alone; it saves 35 to 63 % of -P, -T and -P -b, 12 to 39 %
// of GIF and -q 256 -1.
void select_huffman_decoder(decoder_state& st) {
  if (st.arithmetic_coding) return;
  decoder_methods& m = *st.stage_methods;
  m.init_entropy_decoder = init_entropy_decoder;
  const bool plain = image_kernel_level() == kernel_level::plain;
  m.decode_mcu = plain ? decode_mcu_plain : decode_mcu_with_lookup;
  m.decode_row_of_mcus = plain ? decode_row_plain : decode_row_with_lookup;
  m.term_entropy_decoder = term_entropy_decoder;
}
