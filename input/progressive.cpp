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
// decodes (with its warning). When the code and the value bits that follow
// it (as the scan kind reads them) fit in the pattern too, total is their
// length and value the value they give; else total is 0.
constexpr int lookup_bits = 9;
struct alignas(8) lookup_entry {
  std::uint8_t length;
  std::uint8_t symbol;
  std::uint8_t total;
  std::int16_t value;
};
static_assert(sizeof(lookup_entry) == 8, "one scaled index per entry");
using lookup_table = lookup_entry[1 << lookup_bits];

// The value bits after a symbol: a DC category's difference, an AC
// symbol's size, a refinement's sign bit. -1 where no combined step is
// made (a DC category above 15, a refinement size other than 1: both
// corrupt data with a message of their own).
enum class value_bits { dc_difference, ac_size, refinement_sign };

int value_bits_after(std::int32_t symbol, value_bits kind) {
  switch (kind) {
    case value_bits::dc_difference:
      return symbol <= 15 ? symbol : -1;
    case value_bits::ac_size:
      return symbol & 15;
    case value_bits::refinement_sign:
      return (symbol & 15) <= 1 ? symbol & 15 : -1;
  }
  return -1;
}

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

void build_lookup_table(const huff_table& t, value_bits kind,
                        lookup_table& table) {
  for (std::uint32_t pattern = 0; pattern < (1u << lookup_bits); pattern++) {
    lookup_entry entry = {};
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
        const int extra = value_bits_after(entry.symbol, kind);
        if (extra >= 0 && l + extra <= lookup_bits) {
          entry.total = static_cast<std::uint8_t>(l + extra);
          std::int32_t v =
              static_cast<std::int32_t>(pattern >> (lookup_bits - l - extra)) &
              ((1 << extra) - 1);
          entry.value = static_cast<std::int16_t>(extra ? extend(v, extra) : 0);
        }
      }
    }
    table[pattern] = entry;
  }
}

// ---- the look-up form's refill -------------------------------------------
//
// The plain refill (read_bits) fetches bytes one at a time until 25 bits
// or more are held: from h bits held, (32 - h) / 8 bytes, stopping at a
// marker. When the next four bytes are buffered and none of them is 0xFF
// (no stuffing, no marker), the look-up form takes the same bytes with one
// load: the same bits held afterwards and the same input position.

// The next four buffered bytes, big-endian, when there are four and none
// is 0xFF.
inline bool four_clean_bytes(const decoder_state& st, std::uint32_t& word) {
  if (st.inbuf_left < 4) return false;
  std::uint32_t w;
  std::memcpy(&w, st.inbuf_next, 4);
  const std::uint32_t inverted = ~w;  // a 0xFF byte becomes a zero byte
  if ((inverted - 0x01010101u) & ~inverted & 0x80808080u) return false;
  word = __builtin_bswap32(w);
  return true;
}

inline void take_bytes(bit_reader& br, int n) {
  br.st->inbuf_next += n;
  br.st->inbuf_left -= n;
}

// Before the plain form's get_bits (n = 1..16) or get_bit (n = 1): the
// refill it would make, at once when it can.
template <bool plain>
inline void refill_for(bit_reader& br, int n) {
  if constexpr (!plain) {
    if (n <= br.held) return;
    std::uint32_t word;
    if (!four_clean_bytes(*br.st, word)) return;  // the plain refill then
    const int bytes = (32 - br.held) >> 3;
    const std::uint64_t fresh = word >> (32 - 8 * bytes);
    br.acc |= fresh << (64 - br.held - 8 * bytes);
    br.held += 8 * bytes;
    take_bytes(br, bytes);
  }
}

// The look-up form works on a copy of the bit reader whose address never
// leaves the decoding routine, so that the compiler keeps it in registers;
// its slow paths, the plain form's own steps, take the copy by value and
// hand it back.
struct value_and_reader {
  std::int32_t value;
  bit_reader br;
};

[[gnu::noinline]] value_and_reader plain_bits(bit_reader br, int n) {
  const std::int32_t v = get_bits(br, n);
  return {v, br};
}

[[gnu::noinline]] value_and_reader plain_symbol(bit_reader br,
                                                const huff_table& t) {
  const std::int32_t v = decode_symbol(br, t);
  return {v, br};
}

[[gnu::noinline]] value_and_reader plain_difference(bit_reader br,
                                                    std::int32_t s) {
  const std::int32_t v = dc_difference(br, s);
  return {v, br};
}

inline std::int32_t handed_back(bit_reader& br, const value_and_reader& r) {
  br = r.br;
  return r.value;
}

// One symbol: from the look-up table when the code is short and all its
// bits are held (the walk would then take the same bits without a
// refill); the bits below those held are zero, so a pattern read with
// fewer bits held still starts with the code's bits. When a short code
// goes on past the bits held, the walk takes those, refills from none
// (four bytes) and goes on: done at once when the four bytes are clean.
// Else the walk itself.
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
    std::uint32_t word;
    if (br.held < lookup_bits && four_clean_bytes(*br.st, word)) {
      const std::uint64_t bits = br.acc | static_cast<std::uint64_t>(word)
                                              << (32 - br.held);
      const lookup_entry longer = table[bits >> (64 - lookup_bits)];
      // No code ends within the bits held (the first look-up would have
      // found it), so a code found here is one the walk refills in.
      if (longer.length > br.held) {
        br.acc = bits << longer.length;
        br.held += 32 - longer.length;
        take_bytes(br, 4);
        return longer.symbol;
      }
    }
    return handed_back(br, plain_symbol(br, t));
  } else {
    return decode_symbol(br, t);
  }
}

// A symbol and its value bits in one step, when the look-up form has them
// all held (the plain form would take the same bits without a refill);
// false, changing nothing, otherwise.
template <bool plain>
inline bool combined_step(bit_reader& br, const lookup_entry* table,
                          std::int32_t& symbol, std::int32_t& value) {
  if constexpr (plain) {
    return false;
  } else {
    const lookup_entry e = table[br.acc >> (64 - lookup_bits)];
    if (e.total == 0 || e.total > br.held) return false;
    br.acc <<= e.total;
    br.held -= e.total;
    symbol = e.symbol;
    value = e.value;
    return true;
  }
}

// n bits (1..16), as get_bits takes them.
template <bool plain>
inline std::int32_t bits_of(bit_reader& br, int n) {
  if constexpr (plain) {
    return get_bits(br, n);
  } else {
    refill_for<plain>(br, n);
    if (n <= br.held) return take_bits(br, n);
    return handed_back(br, plain_bits(br, n));
  }
}

// One bit, as get_bit takes it (which refills exactly when get_bits(1)
// does: with no bit held).
template <bool plain>
inline std::int32_t bit_of(bit_reader& br) {
  if constexpr (plain) return get_bit(br);
  return bits_of<plain>(br, 1);
}

// A DC difference of category s, as dc_difference reads it: a category
// above 15 (a corrupt table) reads no bits.
template <bool plain>
inline std::int32_t difference_of(bit_reader& br, std::int32_t s) {
  if constexpr (plain) {
    return dc_difference(br, s);
  } else {
    if (s == 0) return 0;
    if (s <= 15) {
      refill_for<plain>(br, s);
      if (s <= br.held) return extend(take_bits(br, s), s);
    }
    return handed_back(br, plain_difference(br, s));
  }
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

// The coefficients an AC first scan gives a block, kept until the block is
// decoded: a block during which the data runs out changes nothing. The
// scan sets each position at most once, in increasing order. (The DC scans
// keep their values the same way; a refinement keeps a copy of the block.)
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
  // The predictor's value, shifted into place.
  const std::int16_t scale = static_cast<std::int16_t>(1 << pm.al);
  const int n = st.mcu_block_total;
  coef dc[max_blocks_in_mcu];
  for (int b = 0; b < n; b++) {
    int ci = st.mcu_block_owner[b];
    std::int32_t s, diff;
    if (!combined_step<plain>(br, pm.lookup[ci], s, diff)) {
      s = symbol<plain>(br, *pm.table[ci], pm.lookup[ci]);
      diff = difference_of<plain>(br, s);
    }
    dc[b] = predicted_dc(st.dc_predictors[ci], diff, scale);
  }
  pm.br = br;
  if (br.end_reported) return;
  for (int b = 0; b < n; b++) (*blocks[b])[0] = dc[b];
}

template <bool plain>
void decode_dc_refine(decoder_state& st, coef_block* blocks[]) {
  if (!start_mcu(st)) return;
  bit_reader br = pm.br;
  const coef bit = static_cast<coef>(1 << pm.al);
  const int n = st.mcu_block_total;
  bool set[max_blocks_in_mcu];
  for (int b = 0; b < n; b++) set[b] = bit_of<plain>(br) != 0;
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
    std::int32_t sym, v;
    if (!combined_step<plain>(br, table, sym, v)) {
      sym = symbol<plain>(br, t, table);
      const int size = sym & 15;
      v = size ? extend(bits_of<plain>(br, size), size) : 0;
    }
    int r = sym >> 4, s = sym & 15;
    if (s) {
      k += r;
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
      if (r) run += bits_of<plain>(br, r);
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
template <bool plain>
inline void correct(bit_reader& br, coef& c, coef bit) {
  const coef now = c;
  const coef step = now >= 0 ? bit : static_cast<coef>(-bit);
  const bool add = bit_of<plain>(br) != 0 && (now & bit) == 0;
  c = add ? static_cast<coef>(now + step) : now;
}

// Bits lo..hi (0 <= lo, hi <= 63; none when hi < lo).
inline std::uint64_t bits_between(int lo, int hi) {
  if (hi < lo) return 0;
  return (~std::uint64_t{0} >> (63 - hi)) & (~std::uint64_t{0} << lo);
}

// The correction bits of the nonzero coefficients in mask m, in order.
inline void correct_all(bit_reader& br, coef* block, std::uint64_t m,
                        coef bit) {
  for (; m; m &= m - 1) correct<false>(br, block[__builtin_ctzll(m)], bit);
}

// The walk of a refinement symbol from k with the band's nonzero
// coefficients in a mask: passes r zeros, correcting the nonzero ones on
// the way, and returns the place of the zero after them, or se + 1 when
// the band ends first. Every nonzero coefficient passed moves that place
// one further.
inline int pass_zeros(bit_reader& br, coef* block, std::uint64_t nonzero, int k,
                      int se, int r, coef bit) {
  int land = k + r;
  // nonzero holds the band's coefficients only: none beyond se.
  for (std::uint64_t m = nonzero & (~std::uint64_t{0} << k); m; m &= m - 1) {
    const int p = __builtin_ctzll(m);
    if (p > land) break;
    correct<false>(br, block[p], bit);
    land++;
  }
  return land <= se ? land : se + 1;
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
  if constexpr (!plain) {
#if UNPIX_SSE2
    nonzero = nonzero_coefficients_sse2(block);
#else
    nonzero = nonzero_coefficients_plain(block);
#endif
    nonzero &= bits_between(k, se);
  }
  if (pm.eob_run == 0) {
    const huff_table& t = *pm.table[0];
    const lookup_entry* table = pm.lookup[0];
    for (; k <= se; k++) {
      std::int32_t sym, sign = 0;
      if (!combined_step<plain>(br, table, sym, sign)) {
        sym = symbol<plain>(br, t, table);
        // A newly nonzero coefficient has magnitude 1 at this bit: one
        // sign bit (any other size is corrupt data, read as size 1).
        if (sym & 15) {
          if ((sym & 15) != 1) warn(st, "Corrupt JPEG data: bad Huffman code");
          sign = bit_of<plain>(br) ? 1 : -1;
        }
      }
      int r = sym >> 4, s = sym & 15;
      const coef value = sign > 0 ? bit : static_cast<coef>(-bit);
      if (s == 0 && r != 15) {
        // End of band: the rest of this block is corrections only.
        pm.eob_run = std::int32_t{1} << r;
        if (r) pm.eob_run += bits_of<plain>(br, r);
        break;
      }
      // Pass r zero coefficients (correcting the nonzero ones on the way);
      // the new value goes into the zero after them. A ZRL (s = 0, r = 15)
      // passes sixteen zeros.
      if constexpr (plain) {
        for (; k <= se; k++) {
          if (block[k] != 0) {
            correct<true>(br, block[k], bit);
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
        if (block[k] != 0) correct<true>(br, block[k], bit);
    } else {
      correct_all(br, block, nonzero & bits_between(k, se), bit);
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
    warn(st,
         "Inconsistent progression sequence for component %d coefficient %d",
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
  if (dc) return first ? decode_dc_first<plain> : decode_dc_refine<plain>;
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
    build_lookup_table(*t,
                       dc      ? value_bits::dc_difference
                       : first ? value_bits::ac_size
                               : value_bits::refinement_sign,
                       pm.lookups[ci]);
    pm.lookup[ci] = pm.lookups[ci];
  }
  st.restarts_left = static_cast<std::int16_t>(st.restart_interval);
  st.expected_restart = 0;
  st.stage_methods->decode_mcu = pm.plain ? routine_for_scan<true>(dc, first)
                                          : routine_for_scan<false>(dc, first);
}

}  // namespace

// The plain form at the plain kernel level, the look-up one above it.
void select_progressive_decoder(decoder_state& st) {
  pm = {};
  pm.plain = image_kernel_level() == kernel_level::plain;
  std::size_t n = 64 * static_cast<std::size_t>(st.component_count);
  pm.coef_bits = static_cast<std::int16_t*>(
      st.sys_methods->alloc_small(n * sizeof(std::int16_t)));
  for (std::size_t i = 0; i < n; i++) pm.coef_bits[i] = -1;
  decoder_methods& m = *st.stage_methods;
  m.init_entropy_decoder = init_entropy_decoder;
  m.decode_mcu = decode_dc_first<false>;  // replaced at every scan
  m.term_entropy_decoder = do_nothing;
}
