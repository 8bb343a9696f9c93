// Progressive Huffman decoder: the four kinds of scan, end-of-band runs,
// restarts and the progression checks.

#include "input/progressive.h"

#include <cstring>

#include "decoder/coefficients.h"
#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/vector.h"
#include "input/bit_reader.h"
#include "input/huffman.h"

namespace {

// The look-up table of a Huffman table: for each lookup_bits-bit pattern,
// the length of the code it starts with and its symbol; length 0 when the
// code is longer or has no symbol, which the bit-at-a-time walk then
// decodes (with its warning).
constexpr int lookup_bits = 9;
struct lookup_entry {
  std::uint8_t length;
  std::uint8_t symbol;
};
using lookup_table = lookup_entry[1 << lookup_bits];

struct progressive_module {
  bit_reader br = {};
  std::int32_t eob_run = 0;  // blocks still to skip in this band
  bool plain = false;        // look-up tables not used
  // Per frame component, for each coefficient k (zigzag order) the Al of
  // the last scan that carried it, -1 while none has.
  std::int16_t* coef_bits = nullptr;
  // The scan: Ss, Se, Al; per scan component its table (DC table in a DC
  // first scan, AC table in an AC scan) and the table's look-up table.
  int ss = 0, se = 0, al = 0;
  const huff_table* table[4] = {};
  const lookup_entry* lookup[4] = {};
  lookup_table lookups[4] = {};
};
progressive_module pm;

void build_lookup_table(const huff_table& t, lookup_table& table) {
  for (std::uint32_t pattern = 0; pattern < (1u << lookup_bits); pattern++) {
    lookup_entry entry = {0, 0};
    std::int32_t code = static_cast<std::int32_t>(pattern >> (lookup_bits - 1));
    int l = 1;
    while (l <= lookup_bits && code > t.maxcode[l]) {
      l++;
      if (l <= lookup_bits)
        code = static_cast<std::int32_t>(pattern >> (lookup_bits - l));
    }
    if (l <= lookup_bits) {
      std::int32_t offset = code - t.mincode[l];
      if (offset >= 0 && offset < t.bits[l]) {
        entry.length = static_cast<std::uint8_t>(l);
        entry.symbol = t.huffval[t.valptr[l] + offset];
      }
    }
    table[pattern] = entry;
  }
}

// One symbol: from the look-up table when the code is short and all its
// bits are held (the walk would then take the same bits without a
// refill), else the walk. The bits below those held are zero, so a
// pattern read with fewer bits held still starts with the code's bits.
template <bool plain>
inline std::int32_t symbol(bit_reader& br, const huff_table& t,
                           const lookup_entry* table) {
  if constexpr (!plain) {
    const lookup_entry e = table[br.acc >> (64 - lookup_bits)];
    if (e.length != 0 && e.length <= br.held) {
      br.acc <<= e.length;
      br.held -= e.length;
      return e.symbol;
    }
  }
  return decode_symbol(br, t);
}

// The restart countdown at the start of every MCU; false when the MCU is
// to be left as it stands: the interval's data has run out.
inline bool start_mcu(decoder_state& st) {
  if (restart_due(st)) {
    pm.eob_run = 0;
    read_restart(pm.br);
  }
  count_mcu(st);
  return !pm.br.end_reported;
}

inline coef times_two_to(std::int32_t v, int al) {
  return static_cast<coef>(v * (std::int32_t{1} << al));
}

// The coefficients one block of an MCU changes, kept until the MCU is
// decoded: an MCU during which the data runs out changes nothing. Every
// scan kind changes each position of a block at most once, in increasing
// order.
struct block_changes {
  int count = 0;
  std::uint8_t position[64];
  coef value[64];
  void add(int at, coef v) {
    position[count] = static_cast<std::uint8_t>(at);
    value[count++] = v;
  }
  void apply(coef* block) const {
    for (int i = 0; i < count; i++) block[position[i]] = value[i];
  }
};

template <bool plain>
void decode_dc_first(decoder_state& st, coef_block* blocks[]) {
  if (!start_mcu(st)) return;
  bit_reader br = pm.br;
  const int al = pm.al;
  const int n = st.mcu_block_total;
  coef dc[max_blocks_in_mcu];
  for (int b = 0; b < n; b++) {
    int ci = st.mcu_block_owner[b];
    std::int32_t s = symbol<plain>(br, *pm.table[ci], pm.lookup[ci]);
    std::int32_t diff = dc_difference(br, s);
    std::int16_t pred = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(st.dc_predictors[ci]) +
        static_cast<std::uint16_t>(diff));
    st.dc_predictors[ci] = pred;
    dc[b] = times_two_to(pred, al);
  }
  pm.br = br;
  if (br.end_reported) return;
  for (int b = 0; b < n; b++) (*blocks[b])[0] = dc[b];
}

void decode_dc_refine(decoder_state& st, coef_block* blocks[]) {
  if (!start_mcu(st)) return;
  bit_reader br = pm.br;
  const coef bit = static_cast<coef>(1 << pm.al);
  const int n = st.mcu_block_total;
  bool set[max_blocks_in_mcu];
  for (int b = 0; b < n; b++) set[b] = get_bit(br) != 0;
  pm.br = br;
  if (br.end_reported) return;
  for (int b = 0; b < n; b++)
    if (set[b]) (*blocks[b])[0] = static_cast<coef>((*blocks[b])[0] | bit);
}

template <bool plain>
void decode_ac_first(decoder_state& st, coef_block* blocks[]) {
  if (!start_mcu(st)) return;
  if (pm.eob_run > 0) {
    pm.eob_run--;
    return;
  }
  bit_reader br = pm.br;
  block_changes changes;
  const huff_table& t = *pm.table[0];
  const lookup_entry* table = pm.lookup[0];
  const int se = pm.se, al = pm.al;
  for (int k = pm.ss; k <= se; k++) {
    std::int32_t sym = symbol<plain>(br, t, table);
    int r = sym >> 4, s = sym & 15;
    if (s) {
      k += r;
      std::int32_t v = extend(get_bits(br, s), s);
      // A run past the band's end (corrupt data): the value has nowhere
      // to go.
      if (k > se) break;
      changes.add(k, times_two_to(v, al));
    } else if (r == 15) {
      k += 15;  // sixteen zeros with the loop's step
    } else {
      // End of band: this block and 2^r - 1 + (r more bits) blocks after
      // it.
      std::int32_t run = std::int32_t{1} << r;
      if (r) run += get_bits(br, r);
      pm.eob_run = run - 1;
      break;
    }
  }
  pm.br = br;
  if (!br.end_reported) changes.apply(*blocks[0]);
}

// A correction bit for a coefficient that is nonzero already: a 1 adds the
// scan's bit to its magnitude, unless the bit is set already. Without a
// branch on the bit, which is as good as random.
inline void correct(bit_reader& br, coef& c, coef bit) {
  const coef now = c;
  const coef step = now >= 0 ? bit : static_cast<coef>(-bit);
  const bool add = get_bit(br) != 0 && (now & bit) == 0;
  c = add ? static_cast<coef>(now + step) : now;
}

// Bits ss..se (1 <= ss <= se <= 63).
inline std::uint64_t band_mask(int ss, int se) {
  return (~std::uint64_t{0} >> (63 - se)) & (~std::uint64_t{0} << ss);
}

// The walk of a refinement symbol from k with the band's nonzero
// coefficients in a mask: passes r zeros, correcting the nonzero ones on
// the way, and returns the place of the zero after them, or se + 1 when
// the band ends first.
inline int pass_zeros(bit_reader& br, coef* block, std::uint64_t nonzero,
                      int k, int se, int r, coef bit) {
  while (k <= se) {
    std::uint64_t ahead = nonzero >> k;
    int gap = ahead ? __builtin_ctzll(ahead) : 64;
    if (gap > r) return k + r <= se ? k + r : se + 1;
    k += gap;
    r -= gap;
    correct(br, block[k], bit);
    k++;
  }
  return k;
}

// The refinement changes the block in place (a new coefficient only ever
// goes to a place the walk has passed, a correction keeps a coefficient
// nonzero), so a copy is kept for an MCU during which the data runs out.
template <bool plain>
void decode_ac_refine(decoder_state& st, coef_block* blocks[]) {
  if (!start_mcu(st)) return;
  bit_reader br = pm.br;
  coef* block = *blocks[0];
  coef_block before;
  std::memcpy(before, block, sizeof before);
  const int se = pm.se;
  const coef bit = static_cast<coef>(1 << pm.al);
  int k = pm.ss;
  // The look-up form finds the nonzero coefficients of the band from a
  // mask instead of looking at every one.
  std::uint64_t nonzero = 0;
  if constexpr (!plain) nonzero = nonzero_coefficients(block) & band_mask(k, se);
  if (pm.eob_run == 0) {
    const huff_table& t = *pm.table[0];
    const lookup_entry* table = pm.lookup[0];
    for (; k <= se; k++) {
      std::int32_t sym = symbol<plain>(br, t, table);
      int r = sym >> 4, s = sym & 15;
      coef value = 0;
      if (s) {
        // A newly nonzero coefficient has magnitude 1 at this bit: one
        // sign bit (any other size is corrupt data, read as size 1).
        if (s != 1) warn(st, "Corrupt JPEG data: bad Huffman code");
        value = get_bit(br) ? bit : static_cast<coef>(-bit);
      } else if (r != 15) {
        // End of band: the rest of this block is corrections only.
        pm.eob_run = std::int32_t{1} << r;
        if (r) pm.eob_run += get_bits(br, r);
        break;
      }
      // Pass r zero coefficients (correcting the nonzero ones on the way);
      // the new value goes into the zero after them. A ZRL (s = 0, r = 15)
      // passes sixteen zeros.
      if constexpr (plain) {
        for (; k <= se; k++) {
          if (block[k] != 0) {
            correct(br, block[k], bit);
          } else {
            if (r == 0) break;
            r--;
          }
        }
      } else {
        k = pass_zeros(br, block, nonzero, k, se, r, bit);
      }
      if (s && k <= se) block[k] = value;
    }
  }
  if (pm.eob_run > 0) {
    if constexpr (plain) {
      for (; k <= se; k++)
        if (block[k] != 0) correct(br, block[k], bit);
    } else if (k <= se) {
      for (std::uint64_t m = nonzero >> k; m; m &= m - 1)
        correct(br, block[k + __builtin_ctzll(m)], bit);
    }
    pm.eob_run--;
  }
  pm.br = br;
  if (br.end_reported) std::memcpy(block, before, sizeof before);
}

huff_table* table_in_slot(huff_table* const (&slots)[4], int number) {
  return number >= 0 && number <= 3 ? slots[number] : nullptr;
}

// Warns when a scan does not follow from the scans before it: an AC band
// before the component's DC, a first scan of coefficients already sent, a
// refinement of bits never sent. Then records what the scan sends.
void check_progression(decoder_state& st, const component_info& c) {
  std::int16_t* sent = pm.coef_bits + 64 * c.frame_index;
  const int ah = st.approx_high;
  bool reported = false;
  if (pm.ss > 0 && sent[0] < 0) {
    warn(st, "Inconsistent progression sequence for component %d coefficient %d",
         c.ident, 0);
    reported = true;
  }
  for (int k = pm.ss; k <= pm.se; k++) {
    bool wrong = ah == 0 ? sent[k] >= 0 : sent[k] != ah;
    if (wrong && !reported) {
      warn(st,
           "Inconsistent progression sequence for component %d coefficient %d",
           c.ident, k);
      reported = true;
    }
    sent[k] = static_cast<std::int16_t>(pm.al);
  }
}

template <bool plain>
decode_mcu_routine* routine_for_scan(bool dc, bool first) {
  if (dc) return first ? decode_dc_first<plain> : decode_dc_refine;
  return first ? decode_ac_first<plain> : decode_ac_refine<plain>;
}

void init_entropy_decoder(decoder_state& st) {
  start_bit_reader(pm.br, st);
  pm.eob_run = 0;
  pm.ss = st.spectral_start;
  pm.se = st.spectral_end;
  pm.al = st.approx_low;
  const bool dc = pm.ss == 0;
  const bool first = st.approx_high == 0;
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    const component_info& c = *st.scan_components[ci];
    check_progression(st, c);
    pm.table[ci] = nullptr;
    st.dc_predictors[ci] = 0;
    // A DC refinement reads single bits and no table.
    if (dc && !first) continue;
    huff_table* t = dc ? table_in_slot(st.dc_huff_tables, c.dc_table_no)
                       : table_in_slot(st.ac_huff_tables, c.ac_table_no);
    if (!t) fail(st, "Use of undefined Huffman table");
    build_decoding_tables(*t);
    pm.table[ci] = t;
    build_lookup_table(*t, pm.lookups[ci]);
    pm.lookup[ci] = pm.lookups[ci];
  }
  st.restarts_left = static_cast<std::int16_t>(st.restart_interval);
  st.expected_restart = 0;
  st.stage_methods->decode_mcu = pm.plain ? routine_for_scan<true>(dc, first)
                                          : routine_for_scan<false>(dc, first);
}

void start_image(decoder_state& st, bool plain) {
  pm = {};
  pm.plain = plain;
  std::size_t n = 64 * static_cast<std::size_t>(st.component_count);
  pm.coef_bits = static_cast<std::int16_t*>(
      st.sys_methods->alloc_small(n * sizeof(std::int16_t)));
  for (std::size_t i = 0; i < n; i++) pm.coef_bits[i] = -1;
  decoder_methods& m = *st.stage_methods;
  m.init_entropy_decoder = init_entropy_decoder;
  m.decode_mcu = decode_dc_first<false>;  // replaced at every scan
  m.term_entropy_decoder = do_nothing;
}

}  // namespace

// The plain decoder at the plain kernel level, the look-up one above it.
void select_progressive_decoder(decoder_state& st) {
  start_image(st, image_kernel_level() == kernel_level::plain);
}
