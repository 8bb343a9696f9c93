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

#if UNPIX_AVX2
#include <immintrin.h>
#endif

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
  bool avx2_refinement = false;  // the AVX2 (BMI2) form of the refinement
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

// Every scan kind decodes an MCU through a step given the reader and the
// end-of-band run, which the per-MCU routine (decode_mcu) keeps in the
// module and the row routine (decode_mcu_run) keeps in registers across a
// row of MCUs. The AC kinds have one block per MCU.
using mcu_step = void(decoder_state& st, bit_reader& br, std::int32_t& eob_run,
                      coef_block* const blocks[]);

template <bool plain>
[[gnu::always_inline]] inline void dc_first_mcu(decoder_state& st,
                                                bit_reader& br, std::int32_t&,
                                                coef_block* const blocks[]) {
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
  if (br.end_reported) return;
  for (int b = 0; b < n; b++) (*blocks[b])[0] = dc[b];
}

template <bool plain>
[[gnu::always_inline]] inline void dc_refine_mcu(decoder_state& st,
                                                 bit_reader& br, std::int32_t&,
                                                 coef_block* const blocks[]) {
  const coef bit = static_cast<coef>(1 << pm.al);
  const int n = st.mcu_block_total;
  // The bits as masks: a branch on each (as good as random) would be
  // mispredicted half the time.
  coef set[max_blocks_in_mcu];
  for (int b = 0; b < n; b++)
    set[b] = static_cast<coef>(-bit_of<plain>(br) & bit);
  if (br.end_reported) return;
  for (int b = 0; b < n; b++)
    (*blocks[b])[0] = static_cast<coef>((*blocks[b])[0] | set[b]);
}

template <bool plain>
[[gnu::always_inline]] inline void ac_first_mcu(decoder_state&, bit_reader& br,
                                                std::int32_t& eob_run,
                                                coef_block* const blocks[]) {
  coef* block = *blocks[0];
  if (eob_run > 0) {
    eob_run--;
    return;
  }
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
      eob_run = run - 1;
      break;
    }
  }
  if (!br.end_reported) changes.apply(block);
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
[[gnu::always_inline]] inline void ac_refine_mcu(decoder_state& st,
                                                 bit_reader& br,
                                                 std::int32_t& eob_run,
                                                 coef_block* const blocks[]) {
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
  if (eob_run == 0) {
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
        eob_run = std::int32_t{1} << r;
        if (r) eob_run += bits_of<plain>(br, r);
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
  if (eob_run > 0) {
    if constexpr (plain) {
      for (; k <= se; k++)
        if (block[k] != 0) correct<true>(br, block[k], bit);
    } else {
      correct_all(br, block, nonzero & bits_between(k, se), bit);
    }
    eob_run--;
  }
  if (br.end_reported) std::memcpy(block, before, sizeof before);
}

// decode_mcu: the step on the MCU's blocks.
template <mcu_step* step>
void decode_one_mcu(decoder_state& st, coef_block* blocks[]) {
  if (!start_mcu(st)) return;
  bit_reader br = pm.br;
  step(st, br, pm.eob_run, blocks);
  pm.br = br;
}

// A restart with the reader held by the caller.
[[gnu::noinline]] bit_reader restarted(bit_reader br) {
  read_restart(br);
  return br;
}

// The restart countdown before an MCU of a row, with the reader and the
// run held by the caller; false when the MCU is left as it stands.
inline bool start_mcu_of_row(decoder_state& st, bit_reader& br,
                             std::int32_t& eob_run) {
  if (restart_due(st)) {
    eob_run = 0;
    br = restarted(br);
  }
  count_mcu(st);
  return !br.end_reported;
}

// The blocks of the next MCU of a row (of n blocks).
inline void next_mcu(int n, coef_block* blocks[], const std::int32_t steps[]) {
  for (int b = 0; b < n; b++) blocks[b] += steps[b];
}

// decode_mcu_run: count MCUs, each as decode_one_mcu takes it, with the
// reader and the run kept in registers. blocks_in_mcu: 1 for the AC kinds,
// else 0 (the scan's count). Against a decode_mcu call per MCU (which
// copies the reader in and out of the module each time), -P on the
// ten-scan photos as above: camera-canon-eos450d-01 11 %,
// camera-kodak-m5370-01 17 %, camera-canon-eos5dmk3-01 28 %,
// progressive-phone-01 22 %.
template <mcu_step* step, int blocks_in_mcu>
void decode_mcu_run(decoder_state& st, coef_block* const first[],
                    const std::int32_t steps[], std::int32_t count) {
  bit_reader br = pm.br;
  std::int32_t eob_run = pm.eob_run;
  const int n = blocks_in_mcu ? blocks_in_mcu : st.mcu_block_total;
  coef_block* blocks[max_blocks_in_mcu];
  for (int b = 0; b < n; b++) blocks[b] = first[b];
  for (std::int32_t m = 0; m < count; m++, next_mcu(n, blocks, steps))
    if (start_mcu_of_row(st, br, eob_run)) step(st, br, eob_run, blocks);
  pm.br = br;
  pm.eob_run = eob_run;
}

#if UNPIX_AVX2
// ---- the AVX2 form of the refinement (BMI2) --------------------------------
//
// At the AVX2 level, on a processor with BMI2 and POPCNT, a refinement
// symbol's walk takes no loop. The band's coefficients are bits of masks in
// reverse order (coefficient k is bit 63 - k), so that walking up the band
// is walking down the bits and a run of correction bits, first bit
// highest, deposits (pdep) straight into the mask of the nonzero
// coefficients it corrects. The place a symbol lands is the zero r places
// on among those ahead, the nonzero coefficients it passes are a mask
// whose correction bits are read at once; a new coefficient goes in at
// once (into a place that was zero, so a block during which the data runs
// out is put back by zeroing those places), the corrections are gathered
// in a mask and applied, sixteen coefficients at a time, when the block is
// done. A block of an end-of-band run with no nonzero coefficient in the
// band reads nothing and costs a mask. (pdep is slow on AMD processors
// before Zen 3, where it is microcoded.)
//
// Measured against the look-up form (both with the row routines), -P on
// the ten-scan versions of the photos, task-clock minimums of paired runs
// on one processor at a load of 10 to 16: camera-canon-eos450d-01 (4:2:2)
// 9 %, camera-canon-eos5dmk3-01 (4:4:4) 15 %, camera-kodak-m5370-01
// (4:2:0) 3 %; the scans alone (bench/progressive_bench.cpp, 12 MP ten-scan
// fixture) 1.14x.

// UNPIX_TARGET_AVX2 with the bit-manipulation sets the form needs.
#define UNPIX_TARGET_AVX2_BMI2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

// Coefficients lo..hi (1 <= lo <= hi <= 63) in a reversed mask.
inline std::uint64_t reversed_band(int lo, int hi) {
  return (~std::uint64_t{0} >> lo) & (~std::uint64_t{0} << (63 - hi));
}

UNPIX_TARGET_AVX2_BMI2 inline std::uint64_t reversed_nonzero_avx2(
    const coef* block) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i* v = reinterpret_cast<const __m256i*>(block);
  // 0xFF bytes where a coefficient is zero; packs works within 128-bit
  // lanes, leaving 64-bit groups of coefficients 0-7, 16-23, 8-15, 24-31
  // (and 32 on); each group's bytes reversed and the groups put in
  // reverse order, bit i of a movemask is coefficient 31 - i (63 - i).
  const __m256i reverse_groups =
      _mm256_setr_epi8(7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8, 7,
                       6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 9, 8);
  __m256i low =
      _mm256_packs_epi16(_mm256_cmpeq_epi16(_mm256_loadu_si256(v), zero),
                         _mm256_cmpeq_epi16(_mm256_loadu_si256(v + 1), zero));
  __m256i high =
      _mm256_packs_epi16(_mm256_cmpeq_epi16(_mm256_loadu_si256(v + 2), zero),
                         _mm256_cmpeq_epi16(_mm256_loadu_si256(v + 3), zero));
  low =
      _mm256_permute4x64_epi64(_mm256_shuffle_epi8(low, reverse_groups), 0x27);
  high =
      _mm256_permute4x64_epi64(_mm256_shuffle_epi8(high, reverse_groups), 0x27);
  const std::uint64_t zeros =
      static_cast<std::uint32_t>(_mm256_movemask_epi8(high)) |
      static_cast<std::uint64_t>(
          static_cast<std::uint32_t>(_mm256_movemask_epi8(low)))
          << 32;
  return ~zeros;
}

struct bits_and_reader {
  std::uint64_t bits;
  bit_reader br;
};

// n (1..63) single bits as n get_bit calls take them, when they are not
// all held: the bits held, then a refill from none (four bytes, or the
// plain refill near a 0xFF byte or the end of the buffer) whenever they
// run out. Left-aligned: the first bit is bit 63.
[[gnu::noinline]] bits_and_reader single_bits_refilling(bit_reader br, int n) {
  std::uint64_t bits = 0;
  for (int got = 0; got < n;) {
    if (br.held == 0) {
      std::uint32_t word;
      if (!four_clean_bytes(*br.st, word)) {
        bits |= static_cast<std::uint64_t>(get_bit(br)) << (63 - got);
        got++;
        continue;
      }
      br.acc = static_cast<std::uint64_t>(word) << 32;
      br.held = 32;
      take_bytes(br, 4);
    }
    const int m = n - got < br.held ? n - got : br.held;
    bits |= (br.acc & ~(~std::uint64_t{0} >> m)) >> got;
    br.acc <<= m;
    br.held -= m;
    got += m;
  }
  return {bits, br};
}

// n (0..63) single bits, left-aligned.
inline std::uint64_t single_bits(bit_reader& br, int n) {
  if (n <= br.held) {  // n = 0 included: no bit
    const std::uint64_t bits = br.acc & ~(~std::uint64_t{0} >> n);
    br.acc <<= n;
    br.held -= n;
    return bits;
  }
  const bits_and_reader r = single_bits_refilling(br, n);
  br = r.br;
  return r.bits;
}

// The correction bits of the nonzero coefficients in reversed mask c, in
// order: the mask of those whose bit is 1.
UNPIX_TARGET_AVX2_BMI2 inline std::uint64_t corrections_of(bit_reader& br,
                                                           std::uint64_t c) {
  // None (n = 0) reads no bit and gives none: no branch on it.
  const int n = __builtin_popcountll(c);
  return _pdep_u64(single_bits(br, n) >> 1 >> (63 - n), c);
}

// 16 lanes of all ones where bit 15 - i of m (16 bits) is set, in lane i:
// coefficients 48 - j .. 63 - j of a reversed mask shifted down by j.
UNPIX_TARGET_AVX2_BMI2 inline __m256i lanes_of(std::uint64_t m) {
  const __m256i each =
      _mm256_setr_epi16(static_cast<std::int16_t>(-32768), 16384, 8192, 4096,
                        2048, 1024, 512, 256, 128, 64, 32, 16, 8, 4, 2, 1);
  const __m256i spread =
      _mm256_set1_epi16(static_cast<std::int16_t>(m & 0xFFFF));
  return _mm256_cmpeq_epi16(_mm256_and_si256(spread, each), each);
}

// The gathered corrections of a block (a reversed mask): each adds the
// bit, with the coefficient's sign, where the bit is not set already.
// Sixteen coefficients at a time, those with none skipped.
UNPIX_TARGET_AVX2_BMI2 inline void apply_corrections(coef* block,
                                                     std::uint64_t corrected,
                                                     coef bit) {
  const __m256i bits = _mm256_set1_epi16(bit);
  for (int i = 0; i < 64; i += 16) {
    const int shift = 48 - i;
    if (((corrected >> shift) & 0xFFFF) == 0) continue;
    __m256i* at = reinterpret_cast<__m256i*>(block + i);
    const __m256i c = _mm256_loadu_si256(at);
    // Where a correction adds: its lane, and the bit clear.
    const __m256i add =
        _mm256_andnot_si256(_mm256_cmpeq_epi16(_mm256_and_si256(c, bits), bits),
                            lanes_of(corrected >> shift));
    _mm256_storeu_si256(
        at,
        _mm256_add_epi16(c, _mm256_and_si256(add, _mm256_sign_epi16(bits, c))));
  }
}

// One block: its nonzero coefficients in the band first; a block of an
// end-of-band run with none reads nothing. New coefficients go in at once
// (into places that were zero), corrections when the block is done.
// The scan's constants, taken once per row.
struct refinement_scan {
  std::uint64_t band;  // reversed
  const huff_table* t;
  const lookup_entry* table;
  coef bit;
};

inline refinement_scan this_refinement_scan() {
  return {reversed_band(pm.ss, pm.se), pm.table[0], pm.lookup[0],
          static_cast<coef>(1 << pm.al)};
}

[[gnu::always_inline]] UNPIX_TARGET_AVX2_BMI2 inline void refine_block_avx2(
    decoder_state& st, const refinement_scan& scan, bit_reader& br,
    std::int32_t& eob_run, coef* block) {
  const std::uint64_t band = scan.band;
  const std::uint64_t nonzero = reversed_nonzero_avx2(block) & band;
  if (eob_run > 0 && nonzero == 0) {
    eob_run--;
    return;
  }
  // From k on: the band's places not yet walked.
  std::uint64_t ahead = band;
  std::uint64_t corrected = 0;
  if (eob_run == 0) {
    const lookup_entry* table = scan.table;
    while (ahead) {
      std::int32_t sym, sign = 0;
      if (!combined_step<false>(br, table, sym, sign)) {
        sym = symbol<false>(br, *scan.t, table);
        if (sym & 15) {
          if ((sym & 15) != 1) warn(st, "Corrupt JPEG data: bad Huffman code");
          sign = bit_of<false>(br) ? 1 : -1;
        }
      }
      const int r = sym >> 4, s = sym & 15;
      if (s == 0 && r != 15) {
        eob_run = std::int32_t{1} << r;
        if (r) eob_run += bits_of<false>(br, r);
        break;
      }
      // The place after r zeros, the (r+1)-th highest zero ahead (none
      // when the band ends first), and the nonzero coefficients before it.
      const std::uint64_t zeros = ahead & ~nonzero;
      const int higher = __builtin_popcountll(zeros) - 1 - r;
      const std::uint64_t land =
          higher >= 0 ? _pdep_u64(std::uint64_t{1} << higher, zeros) : 0;
      const std::uint64_t passed = land ? ahead & -(land << 1) : ahead;
      corrected |= corrections_of(br, passed & nonzero);
      if (s && land)
        block[__builtin_clzll(land)] =
            sign > 0 ? scan.bit : static_cast<coef>(-scan.bit);
      ahead &= ~(passed | land);
    }
  }
  if (eob_run > 0) {
    corrected |= corrections_of(br, ahead & nonzero);
    eob_run--;
  }
  if (br.end_reported) {
    // Back to the block as it was: only its zeros can have changed.
    for (std::uint64_t m = band & ~nonzero; m; m &= m - 1)
      block[63 - __builtin_ctzll(m)] = 0;
    return;
  }
  apply_corrections(block, corrected, scan.bit);
}

UNPIX_TARGET_AVX2_BMI2 void decode_ac_refine_avx2(decoder_state& st,
                                                  coef_block* blocks[]) {
  if (!start_mcu(st)) return;
  bit_reader br = pm.br;
  refine_block_avx2(st, this_refinement_scan(), br, pm.eob_run, *blocks[0]);
  pm.br = br;
}

UNPIX_TARGET_AVX2_BMI2 void decode_ac_refine_run_avx2(
    decoder_state& st, coef_block* const first[], const std::int32_t steps[],
    std::int32_t count) {
  const refinement_scan scan = this_refinement_scan();
  bit_reader br = pm.br;
  std::int32_t eob_run = pm.eob_run;
  coef_block* block = first[0];
  for (std::int32_t m = 0; m < count; m++, block += steps[0])
    if (start_mcu_of_row(st, br, eob_run))
      refine_block_avx2(st, scan, br, eob_run, *block);
  pm.br = br;
  pm.eob_run = eob_run;
}
#endif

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
  if (dc)
    return first ? decode_one_mcu<dc_first_mcu<plain>>
                 : decode_one_mcu<dc_refine_mcu<plain>>;
  return first ? decode_one_mcu<ac_first_mcu<plain>>
               : decode_one_mcu<ac_refine_mcu<plain>>;
}

decode_mcu_run_routine* run_for_scan(bool dc, bool first) {
  if (dc)
    return first ? decode_mcu_run<dc_first_mcu<false>, 0>
                 : decode_mcu_run<dc_refine_mcu<false>, 0>;
  return first ? decode_mcu_run<ac_first_mcu<false>, 1>
               : decode_mcu_run<ac_refine_mcu<false>, 1>;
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
  decode_mcu_routine* routine = pm.plain ? routine_for_scan<true>(dc, first)
                                         : routine_for_scan<false>(dc, first);
  // The row routine above the plain level: the plain form's MCUs go one
  // at a time.
  decode_mcu_run_routine* run = pm.plain ? nullptr : run_for_scan(dc, first);
#if UNPIX_AVX2
  if (pm.avx2_refinement && !dc && !first) {
    routine = decode_ac_refine_avx2;
    run = decode_ac_refine_run_avx2;
  }
#endif
  st.stage_methods->decode_mcu = routine;
  st.stage_methods->decode_mcu_run = run;
}

}  // namespace

// The plain form at the plain kernel level, the look-up one above it, with
// the AVX2 refinement at the AVX2 level on a processor with BMI2 (every
// AVX2 processor so far has it; the form needs it, so it is asked).
void select_progressive_decoder(decoder_state& st) {
  pm = {};
  const kernel_level level = image_kernel_level();
  pm.plain = level == kernel_level::plain;
#if UNPIX_AVX2
  pm.avx2_refinement = level == kernel_level::avx2 &&
                       __builtin_cpu_supports("bmi2") &&
                       __builtin_cpu_supports("popcnt");
#endif
  std::size_t n = 64 * static_cast<std::size_t>(st.component_count);
  pm.coef_bits = static_cast<std::int16_t*>(
      st.sys_methods->alloc_small(n * sizeof(std::int16_t)));
  for (std::size_t i = 0; i < n; i++) pm.coef_bits[i] = -1;
  decoder_methods& m = *st.stage_methods;
  m.init_entropy_decoder = init_entropy_decoder;
  m.decode_mcu = nullptr;  // set at every scan
  m.term_entropy_decoder = do_nothing;
}
