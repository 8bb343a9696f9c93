// Huffman decoder: bit buffer, symbol decoding, dequantization, restarts.

#include "input/huffman.h"

#include <cstring>

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/vector.h"
#include "input/marker_reader.h"
#include "input/source.h"

namespace {

// EXTEND (T.81 Figure F.12): a value v of n bits below extend_threshold[n]
// is negative: v + extend_offset[n].
constexpr std::int32_t extend_threshold[16] = {
    0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
constexpr std::int32_t extend_offset[16] = {
    0,    -1,   -3,    -7,    -15,   -31,   -63,    -127,
    -255, -511, -1023, -2047, -4095, -8191, -16383, -32767};

// Natural position of the k-th coefficient in zigzag order (T.81 Figure
// A.6).
constexpr std::int16_t zigzag_order[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The bit state of both decoders, kept between MCUs: the bits the
// plain decoder holds, left-aligned, so the oldest valid bit is bit 63 and
// every bit below the 'held' valid ones is zero. 'held' is at most 32: a
// refill stops at 25 bits or more.
struct bit_state {
  std::uint64_t acc;
  int held;
};

// The look-up decoder's table: for each lookup_bits-bit pattern, the
// outcome of the code search of decode_symbol on it:
//   code     the code length l where the search stops (the first l whose
//            first l bits do not exceed maxcode), or 0 when the code is
//            longer, has no symbol, or is a DC category above 15: those
//            take the walk
//   size     the number of value bits (the DC category, or the AC size)
//   total    code + size: the bits the step takes (above lookup_bits
//            when code is 0)
//   advance  AC only: how far the coefficient index moves to the place the
//            value is stored: run + 1; 16 for ZRL (its value, 0, is stored
//            at the sixteenth place, which is zero already); 64 for an end
//            of block
//   value    when total is at most lookup_bits: the extended value; when
//            code is 0: the code length where the walk starts, since
//            the bits exceed maxcode at every shorter one (lookup_bits + 1
//            for a longer code)
//   key      held_key(code, size)
struct lookup_entry {
  std::uint8_t total, code, size, advance;
  std::int16_t value, key;
};
constexpr int lookup_bits = 10;
constexpr int lookup_shift = 64 - lookup_bits;
using lookup_table = lookup_entry[1 << lookup_bits];

// A second table per scan component for a block that holds only its DC
// difference: for each lookup_bits-bit pattern that starts with a whole DC
// step (code and value bits) followed by an end-of-block code, the bits of
// both, the difference and the pair_key of the two steps; total 0
// elsewhere.
struct dc_only_entry {
  std::uint8_t total;
  std::int16_t value;
  std::uint16_t pair;  // pair_key of both steps (see held_pairs)
};
using dc_only_table = dc_only_entry[1 << lookup_bits];

// The look-up decoder's reader, kept from one MCU to the next. It may hold
// more bits than the plain decoder would (phys_held against held16 / 16):
// the extra ones come from whole data bytes read ahead from the buffer (a
// stuffed 0xFF 0x00 counts as the data byte 0xFF), and they go back to the
// input before anything else reads it. held16 follows the plain decoder's
// count exactly, so its refills (and with them the bytes it fetches) are
// known without making them.
struct fast_reader {
  std::uint64_t acc;  // left-aligned; below phys_held bits only stream bits
                      // of bytes already checked, or zeros
  unsigned phys_held;
  std::intptr_t held16;     // 16 times the bits the plain decoder holds
                            // (see held_key)
  std::uint8_t* next;       // the next byte not in acc
  std::uint8_t* clean_end;  // [next, clean_end) holds no 0xFF
};

struct huffman_module {
  decoder_state* st = nullptr;
  bit_state bits = {};
  bool end_reported = false;  // "premature end of data segment" given
  // Tables of each scan component, looked up once per scan.
  const huff_table* dc_table[4] = {};
  const huff_table* ac_table[4] = {};
  const std::int16_t* quant[4] = {};
  // The look-up decoder's tables; a table shared by several components is
  // built once.
  const lookup_entry* dc_lookup[4] = {};
  const lookup_entry* ac_lookup[4] = {};
  lookup_table lookups[8] = {};
  const dc_only_entry* dc_only[4] = {};
  dc_only_table dc_only_tables[4] = {};
  // What the look-up decoder needs for block b of every MCU, from its
  // scan component mcu_block_owner[b]: set once per scan, so a block costs
  // one pointer instead of a load of the owner and one per table.
  struct block_plan {
    const dc_only_entry* dc_only;
    const lookup_entry* dc_lookup;
    const lookup_entry* ac_lookup;
    const std::int16_t* quant;
    const huff_table* dc;
    const huff_table* ac;
    std::int16_t* predictor;
  };
  block_plan plans[max_blocks_in_mcu] = {};
  // The look-up decoder's reader between MCUs while it reads ahead
  // (reading_ahead): the input pointer and count of decoder_state and the
  // bit state are then behind it, and go forward to where the plain decoder
  // would be (hand_back) before anything else reads the input: at a
  // restart and at the end of the scan.
  fast_reader reader = {};
  bool reading_ahead = false;
  // The end of the buffered data while the look-up decoder reads ahead,
  // where its reading ahead began, and whether it has read a stuffed 0xFF
  // ahead since.
  std::uint8_t* data_end = nullptr;
  std::uint8_t* read_ahead_from = nullptr;
  bool stuffing_ahead = false;
};
huffman_module hm;

// ---- the plain decoder: one bit at a time ----------------------------------

// The next byte a refill inserts, with `held` bits held and n wanted: a
// data byte (a stuffed 0xFF 0x00 gives 0xFF); at a marker, which is pushed
// back so that every later refill meets it again (until handle_restart or
// the marker reader consumes it), -1 when the n bits are already held, else
// a zero byte after the once-per-segment warning.
inline std::int32_t next_refill_byte(decoder_state& st, int held, int n) {
  std::int32_t byte = fetch_byte(st);
  if (byte != 0xFF) return byte;
  std::int32_t next = fetch_byte(st);
  if (next == 0) return 0xFF;
  push_back_marker(st, next);
  if (held >= n) return -1;
  if (!hm.end_reported) {
    warn(st, "Corrupt JPEG data: premature end of data segment");
    hm.end_reported = true;
  }
  return 0;
}

// The oldest n bits held (n = 1..16, n <= held).
inline std::int32_t take_bits(bit_state& bs, int n) {
  std::int32_t r = static_cast<std::int32_t>(bs.acc >> (64 - n));
  bs.acc <<= n;
  bs.held -= n;
  return r;
}

// The slow path: refills a byte at a time to at least 25 bits, or, once
// the data segment has reached a marker, to just n bits with zero bytes;
// then takes n bits (1..15).
[[gnu::noinline]] std::int32_t read_bits(bit_state& bs, int n) {
  decoder_state& st = *hm.st;
  while (bs.held < 25) {
    std::int32_t byte = next_refill_byte(st, bs.held, n);
    if (byte < 0) break;
    bs.acc |= static_cast<std::uint64_t>(byte) << (56 - bs.held);
    bs.held += 8;
  }
  return take_bits(bs, n);
}

// The fast path of read_bits.
inline std::int32_t get_bits(bit_state& bs, int n) {
  if (n > bs.held) return read_bits(bs, n);
  return take_bits(bs, n);
}

inline std::int32_t get_bit(bit_state& bs) {
  if (bs.held == 0) return read_bits(bs, 1);
  return take_bits(bs, 1);
}

// The symbol of a finished code of l bits (l stops at 17 at the latest:
// maxcode[17] exceeds every 17-bit code); a code without a symbol is a bad
// code: the warning and symbol 0. For any counts, a code that matches lies
// within its length's symbols; the test keeps that local rather than
// proved.
std::int32_t symbol_of_code(const huff_table& t, std::int32_t code, int l) {
  if (l <= 16) {
    std::int32_t offset = code - t.mincode[l];
    if (offset >= 0 && offset < t.bits[l])
      return t.huffval[t.valptr[l] + offset];
  }
  warn(*hm.st, "Corrupt JPEG data: bad Huffman code");
  return 0;
}

// DECODE (T.81 Figure F.16), one code bit at a time.
std::int32_t decode_symbol(bit_state& bs, const huff_table& t) {
  std::int32_t code = get_bit(bs);
  int l = 1;
  while (code > t.maxcode[l]) {
    code = (code << 1) | get_bit(bs);
    l++;
  }
  return symbol_of_code(t, code, l);
}

// EXTEND (T.81 Figure F.12) of a value v of s bits (1..15).
inline std::int32_t extend(std::int32_t v, int s) {
  return v < extend_threshold[s] ? v + extend_offset[s] : v;
}

// A DC category above 15 can only come from a corrupt table: no bits are
// read and the difference is 0.
inline std::int32_t dc_difference(bit_state& bs, std::int32_t s) {
  if (s > 15) {
    warn(*hm.st, "Corrupt JPEG data: bad Huffman code");
    return 0;
  }
  return s ? extend(get_bits(bs, s), s) : 0;
}

// ---- steps shared by both decoders -------------------------------------------

void stop_reading_ahead(decoder_state& st);

void handle_restart(decoder_state& st) {
  stop_reading_ahead(st);
  std::int32_t whole_bytes = hm.bits.held / 8;
  hm.bits = {};
  hm.end_reported = false;
  std::int32_t code = find_next_marker(st, whole_bytes);
  if (code == 0xD0 + st.expected_restart)
    trace(st, 2, "RST%d", st.expected_restart);
  else
    st.stage_methods->resync_after_bad_restart(st, code);
  for (int ci = 0; ci < st.scan_component_count; ci++) st.dc_predictors[ci] = 0;
  st.restarts_left = static_cast<std::int16_t>(st.restart_interval);
  st.expected_restart =
      static_cast<std::int16_t>((st.expected_restart + 1) & 7);
}

// The restart countdown at the start of every MCU.
inline void count_restart(decoder_state& st) {
  if (!st.restart_interval) return;
  if (st.restarts_left == 0) handle_restart(st);
  // 16-bit count: an interval above 32767 still counts down to 0.
  st.restarts_left = static_cast<std::int16_t>(
      static_cast<std::uint16_t>(st.restarts_left) - 1u);
}

// Adds a DC difference to the predictor of scan component ci and returns
// block position 0. The predictor wraps in 16 bits; the product is stored
// in 16 bits.
inline coef predicted_dc(std::int16_t& predictor, std::int32_t diff,
                         std::int16_t q0) {
  std::int16_t pred = static_cast<std::int16_t>(
      static_cast<std::uint16_t>(predictor) +
      static_cast<std::uint16_t>(diff));
  predictor = pred;
  return static_cast<coef>(pred * q0);
}

inline coef dc_coefficient(decoder_state& st, int ci, std::int32_t diff,
                           std::int16_t q0) {
  return predicted_dc(st.dc_predictors[ci], diff, q0);
}

// How far an AC symbol moves the coefficient index (see lookup_entry).
constexpr int advance_of(std::int32_t symbol) {
  int size = symbol & 15, run = symbol >> 4;
  return size ? run + 1 : run == 15 ? 16 : 64;
}

// The bits the plain decoder holds after a code of l bits and s value bits,
// from h: the code walk refills (4 bytes) when it runs out of bits; the
// value bits refill to 25 or more when they are not all held.
constexpr int held_after(int h, int l, int s) {
  int after_code = h - l;
  if (after_code >= s) return after_code - s;
  if (after_code < 0) return after_code + 32 - s;
  return after_code + ((32 - after_code) & ~7) - s;
}

// held_after as a table, by h - l (from -17: a bad code of 17 bits with
// none held, to 32) and s: which case applies changes from step to step,
// so a branch would often be mispredicted. The table holds 16 h' at index
// 16 h - held_key(l, s), so a step costs one subtraction and one load.
constexpr int held_lowest = -17;
constexpr int held_key(int l, int s) { return 16 * (l + held_lowest) - s; }
struct held_table {
  std::int16_t after16[(32 - held_lowest + 1) * 16];
  constexpr held_table() : after16() {
    for (int a = held_lowest; a <= 32; a++)
      for (int s = 0; s < 16; s++)
        after16[16 * (a - held_lowest) + s] =
            static_cast<std::int16_t>(16 * held_after(a, 0, s));
  }
};
constexpr held_table held_steps;

inline std::intptr_t held16_after(std::intptr_t held16, std::intptr_t key) {
  return held_steps.after16[held16 - key];
}

// The two steps of a DC-only block (a DC step of l1 code and s1 value bits,
// then an end of block of l2 bits, l1 + s1 + l2 <= lookup_bits) in one
// load: 16 h'' at pair_key(l1, s1, l2) + h, for h = 0..32 bits held
// before, where h'' is held_after applied for both steps.
constexpr int held_pair_row = 33;
constexpr int pair_key(int l1, int s1, int l2) {
  return (((l1 - 1) * 10 + s1) * 10 + (l2 - 1)) * held_pair_row;
}
struct held_pair_table {
  std::int16_t after16[pair_key(10, 9, 10) + held_pair_row];
  constexpr held_pair_table() : after16() {
    for (int l1 = 1; l1 <= 10; l1++)
      for (int s1 = 0; s1 <= 9; s1++)
        for (int l2 = 1; l2 <= 10; l2++)
          for (int h = 0; h < held_pair_row; h++)
            after16[pair_key(l1, s1, l2) + h] = static_cast<std::int16_t>(
                16 * held_after(held_after(h, l1, s1), l2, 0));
  }
};
constexpr held_pair_table held_pairs;

inline std::intptr_t held16_after_pair(std::intptr_t held16,
                                       std::uint16_t pair) {
  return held_pairs.after16[pair + (held16 >> 4)];
}

// ---- the look-up decoder -------------------------------------------------------

// Fills the look-up table of a Huffman table. dc: symbols are DC
// categories.
void build_lookup_table(const huff_table& t, bool dc, lookup_table& table) {
  for (std::uint32_t pattern = 0; pattern < (1u << lookup_bits); pattern++) {
    lookup_entry entry = {};
    entry.total = 255;
    entry.value = lookup_bits + 1;
    for (int l = 1; l <= lookup_bits; l++) {
      std::int32_t code =
          static_cast<std::int32_t>(pattern >> (lookup_bits - l));
      if (code > t.maxcode[l]) continue;
      entry.value = static_cast<std::int16_t>(l);
      std::int32_t offset = code - t.mincode[l];
      if (offset < 0 || offset >= t.bits[l]) break;
      std::int32_t symbol = t.huffval[t.valptr[l] + offset];
      if (dc && symbol > 15) break;
      int size = dc ? symbol : symbol & 15;
      int advance = dc ? 0 : advance_of(symbol);
      entry.value = 0;
      entry.total = static_cast<std::uint8_t>(l + size);
      entry.code = static_cast<std::uint8_t>(l);
      entry.size = static_cast<std::uint8_t>(size);
      entry.advance = static_cast<std::uint8_t>(advance);
      entry.key = static_cast<std::int16_t>(held_key(l, size));
      if (l + size <= lookup_bits) {
        std::int32_t value =
            static_cast<std::int32_t>(pattern >> (lookup_bits - l - size)) &
            ((1 << size) - 1);
        entry.value = static_cast<std::int16_t>(size ? extend(value, size) : 0);
      }
      break;
    }
    table[pattern] = entry;
  }
}

// Fills the DC-only table of a scan component from its two look-up tables.
void build_dc_only_table(const lookup_entry* dc, const lookup_entry* ac,
                         dc_only_table& table) {
  for (std::uint32_t pattern = 0; pattern < (1u << lookup_bits); pattern++) {
    dc_only_entry entry = {};
    const lookup_entry& first = dc[pattern];
    if (first.total <= lookup_bits) {
      std::uint32_t rest = (pattern << first.total) & ((1u << lookup_bits) - 1);
      const lookup_entry& second = ac[rest];
      if (second.total <= lookup_bits - first.total && second.advance == 64) {
        entry.total = static_cast<std::uint8_t>(first.total + second.total);
        entry.value = first.value;
        entry.pair = static_cast<std::uint16_t>(
            pair_key(first.code, first.size, second.code));
      }
    }
    table[pattern] = entry;
  }
}


// A step of the look-up decoder takes at most 16 + 15 bits, and the plain
// decoder's refill within it fetches up to 32 bits past the code: with
// this many bits held, every bit the plain decoder would fetch in the step
// is already here and is a data byte.
constexpr int step_bits = 48;

inline std::uint64_t load_big_endian_64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}

// The top s bits of t (s = 0..15), extended; 0 when s is 0. Without a
// branch: the sign of a value is as good as random.
inline std::int32_t extended_value(std::uint64_t t, int s) {
  std::int32_t v = static_cast<std::int32_t>((t >> 1) >> (63 - s));
  std::int32_t negative = -static_cast<std::int32_t>(v < extend_threshold[s]);
  return v + (extend_offset[s] & negative);
}

// Moves clean_end (at most 2048 bytes on from where it is) to the next
// 0xFF or the end of the buffered data.
void find_next_ff(fast_reader& r) {
  std::uint8_t* q = r.clean_end;
  std::uint8_t* end = hm.data_end;
  std::uint8_t* limit = end - q > 2048 ? q + 2048 : end;
  while (limit - q >= 8) {
    std::uint64_t word;
    std::memcpy(&word, q, 8);
    std::uint64_t inverted = ~word;
    std::uint64_t ff = (inverted - 0x0101010101010101u) & ~inverted &
                       0x8080808080808080u;
    if (ff) {
      // The lowest marked byte is the first 0xFF (the byte order of the
      // load is little-endian).
      q += __builtin_ctzll(ff) >> 3;
      limit = q;
      break;
    }
    q += 8;
  }
  while (q < limit && *q != 0xFF) q++;
  r.clean_end = q;
}

// Tops the reader up to 56 bits or more when it can: 8 clean bytes at once,
// else a byte at a time, taking a stuffed 0xFF 0x00 as the data byte 0xFF
// as the plain decoder does; it stops before a marker and at the end of
// the buffered data.
[[gnu::noinline]] void top_up_carefully(fast_reader& r) {
  while (r.phys_held < 56) {
    if (r.next == r.clean_end) {
      std::uint8_t* end = hm.data_end;
      if (r.next == end) return;
      if (*r.next == 0xFF) {
        if (end - r.next < 2 || r.next[1] != 0) return;  // a marker
        r.acc |= std::uint64_t{0xFF} << (56 - r.phys_held);
        r.phys_held += 8;
        r.next += 2;
        r.clean_end = r.next;
        hm.stuffing_ahead = true;
      }
      find_next_ff(r);
      continue;
    }
    if (r.clean_end - r.next >= 8) {
      r.acc |= load_big_endian_64(r.next) >> r.phys_held;
      r.next += (63 - r.phys_held) >> 3;
      r.phys_held |= 56;
      return;
    }
    r.acc |= static_cast<std::uint64_t>(*r.next++) << (56 - r.phys_held);
    r.phys_held += 8;
  }
}

// The bytes read ahead go back to the input, and the bits with them: the
// input and the bit state become the plain decoder's. A stuffed 0xFF read
// ahead goes back with its 0x00: walking back from the read pointer, a
// 0x00 after a 0xFF is always the stuffing of that 0xFF, since the reader
// takes no other 0xFF.
inline void hand_back(decoder_state& st, const fast_reader& r) {
  int held = static_cast<int>(r.held16 >> 4);
  int extra = (static_cast<int>(r.phys_held) - held) >> 3;
  std::uint8_t* next = r.next - extra;
  if (hm.stuffing_ahead) {
    next = r.next;
    for (; extra > 0; extra--) {
      next--;
      if (*next == 0 && next > hm.read_ahead_from && next[-1] == 0xFF) next--;
    }
    hm.stuffing_ahead = false;
  }
  st.inbuf_left = static_cast<std::int32_t>(hm.data_end - next);
  st.inbuf_next = next;
  hm.bits.acc = held ? r.acc & ~std::uint64_t{0} << (64 - held) : 0;
  hm.bits.held = held;
}

inline fast_reader take_over(decoder_state& st) {
  fast_reader r;
  r.acc = hm.bits.acc;
  r.phys_held = static_cast<unsigned>(hm.bits.held);
  r.held16 = 16 * hm.bits.held;
  r.next = st.inbuf_next;
  hm.data_end = r.next + st.inbuf_left;
  hm.read_ahead_from = r.next;
  r.clean_end = r.next;
  return r;
}

// Ends the reading ahead between MCUs: before a restart and at the end of
// the scan.
void stop_reading_ahead(decoder_state& st) {
  if (!hm.reading_ahead) return;
  hand_back(st, hm.reader);
  hm.reading_ahead = false;
}

void term_entropy_decoder(decoder_state& st) { stop_reading_ahead(st); }

// What a step hands on: the symbol's value (for AC the extended value, 0
// for ZRL and end of block; for DC the difference) and, for AC, how far the
// coefficient index moves (as in lookup_entry).
struct step_outcome {
  std::int32_t value;
  std::int32_t advance;
};

// A step the reader cannot top up for (a 0xFF, a marker or the end of the
// buffer is near): the plain decoder's step, on the plain decoder's state.
[[gnu::noinline]] step_outcome plain_step(fast_reader& r, const huff_table& t,
                                          bool dc) {
  decoder_state& st = *hm.st;
  hand_back(st, r);
  bit_state bs = hm.bits;
  std::int32_t symbol = decode_symbol(bs, t);
  step_outcome out;
  if (dc) {
    out = {dc_difference(bs, symbol), 0};
  } else {
    int s = symbol & 15;
    out = {s ? extend(get_bits(bs, s), s) : 0, advance_of(symbol)};
  }
  hm.bits = bs;
  r.acc = bs.acc;
  r.phys_held = static_cast<unsigned>(bs.held);
  r.held16 = 16 * bs.held;
  r.next = st.inbuf_next;
  hm.data_end = r.next + st.inbuf_left;
  hm.read_ahead_from = r.next;
  r.clean_end = r.next;  // the buffer may have been refilled
  return out;
}

// A step the table cannot take (a long code, a bad code, a DC category
// above 15), on bits all held: the walk of decode_symbol, from code length
// first_length (every shorter code of these bits exceeds its maxcode).
[[gnu::noinline]] step_outcome walk_step(fast_reader& r, const huff_table& t,
                                         bool dc, int first_length) {
  // The second step after a top-up may have fewer bits than a long code
  // needs.
  if (r.phys_held < step_bits) {
    top_up_carefully(r);
    if (r.phys_held < step_bits) return plain_step(r, t, dc);
  }
  int l = first_length - 1;
  std::int32_t code;
  do {
    l++;
    code = static_cast<std::int32_t>(r.acc >> (64 - l));
  } while (code > t.maxcode[l]);
  std::int32_t symbol = symbol_of_code(t, code, l);
  int s = symbol & 15;
  if (dc) {
    s = symbol;
    if (symbol > 15) {
      warn(*hm.st, "Corrupt JPEG data: bad Huffman code");
      s = 0;
    }
  }
  std::uint64_t t_bits = r.acc << l;
  step_outcome out = {extended_value(t_bits, s), dc ? 0 : advance_of(symbol)};
  r.acc = t_bits << s;
  r.phys_held -= static_cast<unsigned>(l + s);
  r.held16 = held16_after(r.held16, held_key(l, s));
  return out;
}


// One MCU, one bit at a time.
void decode_mcu_plain(decoder_state& st, coef_block* blocks[]) {
  count_restart(st);
  bit_state bs = hm.bits;
  for (int b = 0; b < st.mcu_block_total; b++) {
    int ci = st.mcu_block_owner[b];
    const std::int16_t* q = hm.quant[ci];
    coef* block = *blocks[b];

    std::int32_t diff = dc_difference(bs, decode_symbol(bs, *hm.dc_table[ci]));
    block[0] = dc_coefficient(st, ci, diff, q[0]);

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

// The top-up in the fast loop: with this many clean bytes ahead, two
// steps may follow one top-up. The first takes at most 31 bits of the 56
// or more held, the second (from the table) at most 25 of the rest; the
// plain decoder's refills in them fetch no further than 48 bits past the
// second step's start, well inside the clean bytes.
constexpr int pair_clean_bytes = 16;

inline void top_up(fast_reader& r) {
  r.acc |= load_big_endian_64(r.next) >> r.phys_held;
  r.next += (r.phys_held ^ 63) >> 3;
  r.phys_held |= 56;
}

inline bool top_up_for_two(fast_reader& r) {
  if (r.clean_end - r.next < pair_clean_bytes) return false;
  top_up(r);
  return true;
}

// One step from the table when the code is short, else the walk. The
// reader stays in registers: the out-of-line steps get a copy and give it
// back.
[[gnu::always_inline]] inline step_outcome table_step(
    fast_reader& r, const huff_table& t, const lookup_entry* table, bool dc) {
  const lookup_entry& entry = table[r.acc >> lookup_shift];
  unsigned total = entry.total;
  step_outcome out = {entry.value, entry.advance};
  if (total > lookup_bits) {
    unsigned l = entry.code;
    if (l == 0) {
      fast_reader copy = r;
      out = walk_step(copy, t, dc, entry.value);
      r = copy;
      return out;
    }
    out.value = extended_value(r.acc << l, entry.size);
  }
  r.acc <<= total;
  r.phys_held -= total;
  r.held16 = held16_after(r.held16, entry.key);
  return out;
}

// A step from the table with fewer bits held than step_bits: it is still
// the plain decoder's step when all its bits are held and so is every byte
// the plain decoder fetches in it (it then meets no marker and no end of
// data). Returns false, changing nothing, when that is not so.
[[gnu::always_inline]] inline bool exact_table_step(fast_reader& r,
                                                    const lookup_entry* table,
                                                    step_outcome& out) {
  const lookup_entry& entry = table[r.acc >> lookup_shift];
  unsigned total = entry.total;
  if (entry.code == 0 || total > r.phys_held) return false;
  std::intptr_t held16 = held16_after(r.held16, entry.key);
  if (total + static_cast<unsigned>(held16 >> 4) > r.phys_held) return false;
  out = {entry.value, entry.advance};
  if (total > lookup_bits)
    out.value = extended_value(r.acc << entry.code, entry.size);
  r.acc <<= total;
  r.phys_held -= total;
  r.held16 = held16;
  return true;
}

// One step near a 0xFF byte, a marker or the end of the buffer: from the
// table when the bytes held allow it, else the plain step.
[[gnu::noinline]] step_outcome careful_step(fast_reader& r,
                                            const huff_table& t,
                                            const lookup_entry* table,
                                            bool dc) {
  top_up_carefully(r);
  if (r.phys_held >= step_bits) return table_step(r, t, table, dc);
  step_outcome out;
  if (exact_table_step(r, table, out)) return out;
  return plain_step(r, t, dc);
}

// One step with its own top-up: from 8 clean bytes (56 bits or more are
// then held, and every byte the plain decoder fetches in the step is one of
// them or clean), or from the bits held when they allow it, else the
// careful way.
[[gnu::always_inline]] inline step_outcome single_step(
    fast_reader& r, const huff_table& t, const lookup_entry* table, bool dc) {
  if (r.clean_end - r.next >= 8) {
    top_up(r);
    return table_step(r, t, table, dc);
  }
  step_outcome out;
  if (exact_table_step(r, table, out)) return out;
  fast_reader copy = r;
  out = careful_step(copy, t, table, dc);
  r = copy;
  return out;
}

// One MCU with the look-up tables, reading ahead within the MCU. Every
// step takes exactly the bits the plain decoder takes and keeps its count
// of bits held; near a 0xFF byte, a marker or the end of the buffer the
// steps are the plain decoder's own.
void decode_mcu_lookup(decoder_state& st, coef_block* blocks[]) {
  count_restart(st);
  fast_reader r = hm.reading_ahead ? hm.reader : take_over(st);
  const huffman_module::block_plan* plan = hm.plans;
  for (int b = 0; b < st.mcu_block_total; b++, plan++) {
    const std::int16_t* q = plan->quant;
    coef* block = *blocks[b];

    const huff_table& dc = *plan->dc;
    const huff_table& ac = *plan->ac;
    const lookup_entry* table = plan->ac_lookup;
    // k: the last place stored (or passed by a ZRL). An end of block, or a
    // run past the block's end (corrupt data), carries k past 63: the
    // value has nowhere to go.
    int k = 0;
    const dc_only_entry* dc_only = plan->dc_only;
    if (top_up_for_two(r)) {
      const dc_only_entry& only = dc_only[r.acc >> lookup_shift];
      if (only.total) {
        // The whole block: its DC step and the end of block.
        r.acc <<= only.total;
        r.phys_held -= only.total;
        r.held16 = held16_after_pair(r.held16, only.pair);
        block[0] = predicted_dc(*plan->predictor, only.value, q[0]);
        continue;
      }
      // The DC step and the first AC step from one top-up.
      step_outcome diff = table_step(r, dc, plan->dc_lookup, true);
      block[0] = predicted_dc(*plan->predictor, diff.value, q[0]);
      step_outcome step = table_step(r, ac, table, false);
      k = step.advance;
      if (k > 63) continue;
      block[zigzag_order[k]] = static_cast<coef>(step.value * q[k]);
    } else {
      // A block of only a DC difference, from the bits held when they
      // hold it and every byte the plain decoder fetches for it.
      {
        const dc_only_entry& only = dc_only[r.acc >> lookup_shift];
        std::intptr_t held16 = held16_after_pair(r.held16, only.pair);
        if (only.total != 0 &&
            only.total + static_cast<unsigned>(held16 >> 4) <= r.phys_held) {
          r.acc <<= only.total;
          r.phys_held -= only.total;
          r.held16 = held16;
          block[0] = predicted_dc(*plan->predictor, only.value, q[0]);
          continue;
        }
      }
      step_outcome diff = single_step(r, dc, plan->dc_lookup, true);
      block[0] = predicted_dc(*plan->predictor, diff.value, q[0]);
    }
    while (k < 63) {
      step_outcome step;
      if (top_up_for_two(r)) {
        step = table_step(r, ac, table, false);
        k += step.advance;
        if (k > 63) break;
        block[zigzag_order[k]] = static_cast<coef>(step.value * q[k]);
        if (k == 63) break;
        step = table_step(r, ac, table, false);
      } else {
        step = single_step(r, ac, table, false);
      }
      k += step.advance;
      if (k > 63) break;
      block[zigzag_order[k]] = static_cast<coef>(step.value * q[k]);
    }
  }
  hm.reader = r;
  hm.reading_ahead = true;
}

// The look-up table of a Huffman table, built unless an earlier component
// of the scan uses the same table in the same role. built: the tables so
// far, index 2i for DC and 2i + 1 for AC.
const lookup_entry* lookup_of(const huff_table* t, bool dc,
                               const huff_table* (&built)[8]) {
  int slot = dc ? 0 : 1;
  for (; slot < 8 && built[slot]; slot += 2)
    if (built[slot] == t) return hm.lookups[slot];
  build_lookup_table(*t, dc, hm.lookups[slot]);
  built[slot] = t;
  return hm.lookups[slot];
}

void init_entropy_decoder(decoder_state& st) {
  hm = {};
  hm.st = &st;
  const huff_table* built[8] = {};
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
    hm.dc_lookup[ci] = lookup_of(dc, true, built);
    hm.ac_lookup[ci] = lookup_of(ac, false, built);
    build_dc_only_table(hm.dc_lookup[ci], hm.ac_lookup[ci],
                        hm.dc_only_tables[ci]);
    hm.dc_only[ci] = hm.dc_only_tables[ci];
    st.dc_predictors[ci] = 0;
  }
  // The scan set-up has filled mcu_block_owner before this.
  for (int b = 0; b < st.mcu_block_total && b < max_blocks_in_mcu; b++) {
    int ci = st.mcu_block_owner[b];
    hm.plans[b] = {hm.dc_only[ci], hm.dc_lookup[ci], hm.ac_lookup[ci],
                   hm.quant[ci],   hm.dc_table[ci], hm.ac_table[ci],
                   &st.dc_predictors[ci]};
  }
  st.restarts_left = static_cast<std::int16_t>(st.restart_interval);
  st.expected_restart = 0;
}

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
void select_huffman_decoder(decoder_state& st) {
  if (st.arithmetic_coding) return;
  decoder_methods& m = *st.stage_methods;
  m.init_entropy_decoder = init_entropy_decoder;
  m.decode_mcu = image_kernel_level() == kernel_level::plain
                     ? decode_mcu_plain
                     : decode_mcu_lookup;
  m.term_entropy_decoder = term_entropy_decoder;
}
