// The look-up Huffman decoder of sequential scans: each step takes its code
// and value bits from a table of the next 10 bits, and the reader reads
// whole data bytes ahead of the plain decoder (decode_mcu_plain). Only
// input/huffman.cpp includes this; its module holds the state.
//
// The invariant it rests on: the reader's count held16 is always 16 times
// the number of bits the plain decoder would hold after the same steps. It
// can be, because the plain decoder's count after a step depends only on
// the count before and the step's code and value lengths, never on the
// bits' values, as long as its refills meet no marker and no end of data:
// the code walk refills by 4 bytes when it runs out, the value bits refill
// to 25 or more in whole bytes when they are not all held (held_after). So
// a table load per step gives the plain decoder's count, and with it where
// its refills leave the input, without making them. Every step takes the
// bits the plain step would take, so the coefficients and the bits
// consumed are the same; the reader reads ahead only over clean bytes (no
// 0xFF, inside the buffer) that cover every byte the plain refills would
// fetch in the step (step_bits, pair_clean_bytes), so it never meets what
// the count cannot foresee, and handing back the bytes beyond the count
// leaves the input exactly where the plain decoder would have it.
//
// The ways back to the plain steps:
//   hand_back           the bytes read ahead beyond held16 / 16 bits go
//                       back to the input and the plain bit reader gets
//                       the rest: done by stop_reading_ahead between MCUs
//                       before a restart and at the end of the scan, and by
//                       plain_step
//   plain_step          a step near a 0xFF byte, a marker or the end of the
//                       buffer: hand_back, the plain decoder's step on the
//                       plain state, take_over
//   take_over           the reader starts from the plain bit reader and the
//                       input: at the first MCU of the scan and of every
//                       restart interval, and after each plain_step
//   exact_table_step    a table step on fewer bits than step_bits, taken
//                       only when the bits held cover it and every byte the
//                       plain decoder fetches in it
#pragma once

#include <cstdint>
#include <cstring>

#include "decoder/state.h"
#include "input/bit_reader.h"

namespace {

// ---- the tables ------------------------------------------------------------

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
//            the value bits go past the pattern: extend_offset[size], which
//            long_value adds to a negative value; when code is 0: the code
//            length where the walk starts, since the bits exceed maxcode at
//            every shorter one (lookup_bits + 1 for a longer code)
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

// How far an AC symbol moves the coefficient index (see lookup_entry).
constexpr int advance_of(std::int32_t symbol) {
  int size = symbol & 15, run = symbol >> 4;
  return size ? run + 1 : run == 15 ? 16 : 64;
}

// ---- the plain decoder's count of bits held ---------------------------------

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

// ---- building the tables ---------------------------------------------------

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
      entry.total = static_cast<std::uint8_t>(l + size);
      entry.code = static_cast<std::uint8_t>(l);
      entry.size = static_cast<std::uint8_t>(size);
      entry.advance = static_cast<std::uint8_t>(advance);
      entry.key = static_cast<std::int16_t>(held_key(l, size));
      entry.value = static_cast<std::int16_t>(extend_offset[size]);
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

// ---- the reader ------------------------------------------------------------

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

// The value of a table step whose value bits go past the pattern (size 1
// or more): the size bits after the code, extended by adding the entry's
// offset when the first of them is 0. Without a branch or a table.
inline std::int32_t long_value(std::uint64_t acc, const lookup_entry& entry) {
  std::uint64_t t = acc << entry.code;
  std::int32_t v = static_cast<std::int32_t>((t >> 1) >> (63 - entry.size));
  std::int32_t positive =
      static_cast<std::int32_t>(static_cast<std::int64_t>(t) >> 63);
  return v + (entry.value & ~positive);
}

// The look-up decoder's reader, kept from one MCU to the next while it
// reads ahead. It may hold more bits than the plain decoder would
// (phys_held against held16 / 16): the extra ones come from whole data
// bytes read ahead from the buffer (a stuffed 0xFF 0x00 counts as the data
// byte 0xFF), and they go back to the input before anything else reads it.
// It is two records: lookup_reader, what every step uses, kept in
// registers through an MCU, and read_ahead_span, what only the slow paths
// read (passed to them by reference to the module's one, so it costs no
// register).
struct read_ahead_span {
  std::uint8_t* data_end;         // the end of the buffered data
  std::uint8_t* read_ahead_from;  // where the reading ahead began
  bool stuffing_ahead;            // a stuffed 0xFF read ahead since then
  bit_reader* plain;  // the plain decoder's bits, handed back to and taken
                      // over from
};
struct lookup_reader {
  std::uint64_t acc;  // left-aligned; below phys_held bits only stream bits
                      // of bytes already checked, or zeros
  unsigned phys_held;
  std::intptr_t held16;     // 16 times the bits the plain decoder holds
                            // (see held_key)
  std::uint8_t* next;       // the next byte not in acc
  std::uint8_t* clean_end;  // [next, clean_end) holds no 0xFF
};

// Moves clean_end (at most 2048 bytes on from where it is) to the next
// 0xFF or the end of the buffered data.
void find_next_ff(lookup_reader& r, const read_ahead_span& span) {
  std::uint8_t* q = r.clean_end;
  std::uint8_t* end = span.data_end;
  std::uint8_t* limit = end - q > 2048 ? q + 2048 : end;
  while (limit - q >= 8) {
    std::uint64_t word;
    std::memcpy(&word, q, 8);
    std::uint64_t inverted = ~word;
    std::uint64_t ff =
        (inverted - 0x0101010101010101u) & ~inverted & 0x8080808080808080u;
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
[[gnu::noinline]] void top_up_carefully(lookup_reader& r,
                                        read_ahead_span& span) {
  while (r.phys_held < 56) {
    if (r.next == r.clean_end) {
      std::uint8_t* end = span.data_end;
      if (r.next == end) return;
      if (*r.next == 0xFF) {
        if (end - r.next < 2 || r.next[1] != 0) return;  // a marker
        r.acc |= std::uint64_t{0xFF} << (56 - r.phys_held);
        r.phys_held += 8;
        r.next += 2;
        r.clean_end = r.next;
        span.stuffing_ahead = true;
      }
      find_next_ff(r, span);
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
// input and the plain bit reader become the plain decoder's. A stuffed 0xFF
// read ahead goes back with its 0x00: walking back from the read pointer, a
// 0x00 after a 0xFF is always the stuffing of that 0xFF, since the reader
// takes no other 0xFF.
inline void hand_back(const lookup_reader& r, const read_ahead_span& span) {
  decoder_state& st = *span.plain->st;
  int held = static_cast<int>(r.held16 >> 4);
  int extra = (static_cast<int>(r.phys_held) - held) >> 3;
  std::uint8_t* next = r.next - extra;
  if (span.stuffing_ahead) {
    next = r.next;
    for (; extra > 0; extra--) {
      next--;
      if (*next == 0 && next > span.read_ahead_from && next[-1] == 0xFF) next--;
    }
  }
  st.inbuf_left = static_cast<std::int32_t>(span.data_end - next);
  st.inbuf_next = next;
  span.plain->acc = held ? r.acc & ~std::uint64_t{0} << (64 - held) : 0;
  span.plain->held = held;
}

// A reader holding just the plain decoder's bits, at the input's next byte.
inline lookup_reader take_over(read_ahead_span& span) {
  bit_reader& plain = *span.plain;
  decoder_state& st = *plain.st;
  lookup_reader r;
  r.acc = plain.acc;
  r.phys_held = static_cast<unsigned>(plain.held);
  r.held16 = 16 * plain.held;
  r.next = st.inbuf_next;
  r.clean_end = r.next;  // not yet looked at (the buffer may be new)
  span.data_end = r.next + st.inbuf_left;
  span.read_ahead_from = r.next;
  span.stuffing_ahead = false;
  return r;
}

// ---- the steps -------------------------------------------------------------

// What a step hands on: the symbol's value (for AC the extended value, 0
// for ZRL and end of block; for DC the difference) and, for AC, how far the
// coefficient index moves (as in lookup_entry).
struct step_outcome {
  std::int32_t value;
  std::intptr_t advance;  // as wide as the coefficient index it moves
};

// A step the reader cannot top up for (a 0xFF, a marker or the end of the
// buffer is near): the plain decoder's step, on the plain decoder's state.
[[gnu::noinline]] step_outcome plain_step(lookup_reader& r,
                                          read_ahead_span& span,
                                          const huff_table& t, bool dc) {
  hand_back(r, span);
  bit_reader& bits = *span.plain;
  std::int32_t symbol = decode_symbol(bits, t);
  step_outcome out;
  if (dc) {
    out = {dc_difference(bits, symbol), 0};
  } else {
    int s = symbol & 15;
    out = {s ? extend(get_bits(bits, s), s) : 0, advance_of(symbol)};
  }
  r = take_over(span);
  return out;
}

// A step the table cannot take (a long code, a bad code, a DC category
// above 15), on bits all held: the walk of decode_symbol, from code length
// first_length (every shorter code of these bits exceeds its maxcode).
[[gnu::noinline]] step_outcome walk_step(lookup_reader& r,
                                         read_ahead_span& span,
                                         const huff_table& t, bool dc,
                                         int first_length) {
  // The second step after a top-up may have fewer bits than a long code
  // needs.
  if (r.phys_held < step_bits) {
    top_up_carefully(r, span);
    if (r.phys_held < step_bits) return plain_step(r, span, t, dc);
  }
  int l = first_length - 1;
  std::int32_t code;
  do {
    l++;
    code = static_cast<std::int32_t>(r.acc >> (64 - l));
  } while (code > t.maxcode[l]);
  decoder_state& st = *span.plain->st;
  std::int32_t symbol = symbol_of_code(*span.plain, t, code, l);
  int s = symbol & 15;
  if (dc) {
    s = symbol;
    if (symbol > 15) {
      warn(st, "Corrupt JPEG data: bad Huffman code");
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

// The top-up in the fast loop: with this many clean bytes ahead, two
// steps may follow one top-up. The first takes at most 31 bits of the 56
// or more held, the second (from the table) at most 25 of the rest; the
// plain decoder's refills in them fetch no further than 48 bits past the
// second step's start, well inside the clean bytes.
constexpr int pair_clean_bytes = 16;

inline void top_up(lookup_reader& r) {
  r.acc |= load_big_endian_64(r.next) >> r.phys_held;
  r.next += (r.phys_held ^ 63) >> 3;
  r.phys_held |= 56;
}

inline bool top_up_for_two(lookup_reader& r) {
  if (r.clean_end - r.next < pair_clean_bytes) return false;
  top_up(r);
  return true;
}

// One step from the table when the code is short, else the walk. The
// reader stays in registers: the out-of-line steps get a copy and give it
// back.
[[gnu::always_inline]] inline step_outcome table_step(lookup_reader& r,
                                                      read_ahead_span& span,
                                                      const huff_table& t,
                                                      const lookup_entry* table,
                                                      bool dc) {
  const lookup_entry& entry = table[r.acc >> lookup_shift];
  unsigned total = entry.total;
  step_outcome out = {entry.value, entry.advance};
  if (total > lookup_bits) {
    unsigned l = entry.code;
    if (l == 0) {
      lookup_reader copy = r;
      out = walk_step(copy, span, t, dc, entry.value);
      r = copy;
      return out;
    }
    out.value = long_value(r.acc, entry);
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
[[gnu::always_inline]] inline bool exact_table_step(lookup_reader& r,
                                                    const lookup_entry* table,
                                                    step_outcome& out) {
  const lookup_entry& entry = table[r.acc >> lookup_shift];
  unsigned total = entry.total;
  if (entry.code == 0 || total > r.phys_held) return false;
  std::intptr_t held16 = held16_after(r.held16, entry.key);
  if (total + static_cast<unsigned>(held16 >> 4) > r.phys_held) return false;
  out = {entry.value, entry.advance};
  if (total > lookup_bits) out.value = long_value(r.acc, entry);
  r.acc <<= total;
  r.phys_held -= total;
  r.held16 = held16;
  return true;
}

// One step near a 0xFF byte, a marker or the end of the buffer: from the
// table when the bytes held allow it, else the plain step.
[[gnu::noinline]] step_outcome careful_step(lookup_reader& r,
                                            read_ahead_span& span,
                                            const huff_table& t,
                                            const lookup_entry* table,
                                            bool dc) {
  top_up_carefully(r, span);
  if (r.phys_held >= step_bits) return table_step(r, span, t, table, dc);
  step_outcome out;
  if (exact_table_step(r, table, out)) return out;
  return plain_step(r, span, t, dc);
}

// One step with its own top-up: from 8 clean bytes (56 bits or more are
// then held, and every byte the plain decoder fetches in the step is one of
// them or clean), or from the bits held when they allow it, else the
// careful way.
[[gnu::always_inline]] inline step_outcome single_step(
    lookup_reader& r, read_ahead_span& span, const huff_table& t,
    const lookup_entry* table, bool dc) {
  if (r.clean_end - r.next >= 8) {
    top_up(r);
    return table_step(r, span, t, table, dc);
  }
  step_outcome out;
  if (exact_table_step(r, table, out)) return out;
  lookup_reader copy = r;
  out = careful_step(copy, span, t, table, dc);
  r = copy;
  return out;
}

// ---- the MCU and the scan ---------------------------------------------------

// The look-up decoder's state of a scan. What it needs for block b of
// every MCU, from its scan component mcu_block_owner[b], is set once per
// scan, so a block costs one pointer instead of a load of the owner and
// one per table. A table shared by several components is built once.
// dequant[k]: the quantization entry of the k-th coefficient in zigzag
// order and its natural position, side by side (each a load of its own,
// with no shift or mask to part them).
struct dequant_entry {
  std::int16_t quant;
  std::uint16_t place;
};
struct block_plan {
  const dc_only_entry* dc_only;
  const lookup_entry* dc_lookup;
  const lookup_entry* ac_lookup;
  const dequant_entry* dequant;
  const std::int16_t* quant;
  const huff_table* dc;
  const huff_table* ac;
  std::int16_t* predictor;
};
struct lookup_decoder {
  block_plan plans[max_blocks_in_mcu];
  lookup_table lookups[8];   // index 2i for DC, 2i + 1 for AC
  dc_only_table dc_only[4];  // by pair of tables, in scan component order
  dequant_entry dequant[4][64];  // by scan component (see block_plan)
  // The reader between MCUs while it reads ahead (reading_ahead): the
  // input pointer and count of decoder_state and the plain bit reader are
  // then behind it, and go forward to where the plain decoder would be
  // (stop_reading_ahead) before anything else reads the input: at a
  // restart and at the end of the scan.
  lookup_reader reader;
  bool reading_ahead;
  read_ahead_span span;
};

// Ends the reading ahead between MCUs.
inline void stop_reading_ahead(lookup_decoder& d) {
  if (!d.reading_ahead) return;
  hand_back(d.reader, d.span);
  d.reading_ahead = false;
}

// One block with the look-up tables, on the reader in registers. Every
// step takes exactly the bits the plain decoder takes and keeps its count
// of bits held; near a 0xFF byte, a marker or the end of the buffer the
// steps are the plain decoder's own.
[[gnu::always_inline]] inline void decode_block_lookup(lookup_reader& r,
                                                       read_ahead_span& span,
                                                       const block_plan* plan,
                                                       coef* block) {
  const std::int16_t q0 = plan->quant[0];
  const dequant_entry* dequant = plan->dequant;
  const huff_table& dc = *plan->dc;
  const huff_table& ac = *plan->ac;
  const lookup_entry* table = plan->ac_lookup;
  // The value of coefficient k, dequantized, at its natural position.
  auto store = [block, dequant](std::intptr_t k, std::int32_t value) {
    block[dequant[k].place] = static_cast<coef>(value * dequant[k].quant);
  };
  // k: the last place stored (or passed by a ZRL). An end of block, or a
  // run past the block's end (corrupt data), carries k past 63: the
  // value has nowhere to go. The 63rd place ends the block too, with its
  // value stored. As wide as a pointer: it indexes dequant.
  std::intptr_t k;
  const dc_only_entry* dc_only = plan->dc_only;
  if (top_up_for_two(r)) {
    const dc_only_entry& only = dc_only[r.acc >> lookup_shift];
    if (only.total) {
      // The whole block: its DC step and the end of block.
      r.acc <<= only.total;
      r.phys_held -= only.total;
      r.held16 = held16_after_pair(r.held16, only.pair);
      block[0] = predicted_dc(*plan->predictor, only.value, q0);
      return;
    }
    // The DC step and the first AC step from one top-up.
    step_outcome diff = table_step(r, span, dc, plan->dc_lookup, true);
    block[0] = predicted_dc(*plan->predictor, diff.value, q0);
    step_outcome step = table_step(r, span, ac, table, false);
    k = step.advance;
    if (k >= 63) {
      if (k == 63) store(k, step.value);
      return;
    }
    store(k, step.value);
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
        block[0] = predicted_dc(*plan->predictor, only.value, q0);
        return;
      }
    }
    step_outcome diff = single_step(r, span, dc, plan->dc_lookup, true);
    block[0] = predicted_dc(*plan->predictor, diff.value, q0);
    k = 0;
  }
  for (;;) {
    step_outcome step;
    if (top_up_for_two(r)) {
      step = table_step(r, span, ac, table, false);
      k += step.advance;
      if (k >= 63) {
        if (k == 63) store(k, step.value);
        return;
      }
      store(k, step.value);
      step = table_step(r, span, ac, table, false);
    } else {
      step = single_step(r, span, ac, table, false);
    }
    k += step.advance;
    if (k >= 63) {
      if (k == 63) store(k, step.value);
      return;
    }
    store(k, step.value);
  }
}

// One MCU with the look-up tables, reading ahead within the MCU.
[[gnu::always_inline]] inline void decode_mcu_lookup(decoder_state& st,
                                                     coef_block* blocks[],
                                                     lookup_decoder& d) {
  if (restart_due(st)) {
    stop_reading_ahead(d);
    read_restart(*d.span.plain);
  }
  count_mcu(st);
  lookup_reader r = d.reading_ahead ? d.reader : take_over(d.span);
  for (int b = 0; b < st.mcu_block_total; b++)
    decode_block_lookup(r, d.span, &d.plans[b], *blocks[b]);
  d.reader = r;
  d.reading_ahead = true;
}

// Clears a block with eight 16-byte stores (a memset of this size may
// become a string instruction, slow to start for 128 bytes).
inline void clear_block(coef* block) {
  using lanes = std::int16_t __attribute__((vector_size(16)));
  const lanes zero = {};
  for (int i = 0; i < 8; i++) std::memcpy(block + 8 * i, &zero, sizeof zero);
}

// The MCUs of a row with blocks blocks each (0: mcu_block_total, any).
template <int blocks>
[[gnu::always_inline]] inline void decode_mcus_lookup(decoder_state& st,
                                                      coef_block* const first[],
                                                      const std::int32_t step[],
                                                      lookup_decoder& d,
                                                      lookup_reader& r) {
  const int total = st.mcu_block_total;
  const std::int32_t mcus = st.mcus_across;
  for (std::int32_t m = 0; m < mcus; m++) {
    if (restart_due(st)) {
      hand_back(r, d.span);
      read_restart(*d.span.plain);
      r = take_over(d.span);
    }
    count_mcu(st);
#pragma GCC unroll 6
    for (int b = 0; b < (blocks ? blocks : total); b++) {
      coef* block = *(first[b] + m * step[b]);
      clear_block(block);
      decode_block_lookup(r, d.span, &d.plans[b], block);
    }
  }
}

// The blocks of one MCU row, as row_block_list gives them: block b of MCU
// m is first[b] + m * step[b]. Each MCU is decode_mcu_lookup's, with the
// reader kept in registers from one MCU to the next (it goes through the
// module only at a restart) and every block cleared just before its
// coefficients are stored. For the usual MCUs of 1, 3, 4 and 6 blocks the
// blocks of an MCU have code of their own: each block's branches (an end
// of block, a block of only a DC difference) are then predicted from that
// block's own history, luminance apart from chrominance.
[[gnu::always_inline]] inline void decode_row_lookup(decoder_state& st,
                                                     coef_block* const first[],
                                                     const std::int32_t step[],
                                                     lookup_decoder& d) {
  lookup_reader r = d.reading_ahead ? d.reader : take_over(d.span);
  switch (st.mcu_block_total) {
    case 1:
      decode_mcus_lookup<1>(st, first, step, d, r);
      break;
    case 3:
      decode_mcus_lookup<3>(st, first, step, d, r);
      break;
    case 4:
      decode_mcus_lookup<4>(st, first, step, d, r);
      break;
    case 6:
      decode_mcus_lookup<6>(st, first, step, d, r);
      break;
    default:
      decode_mcus_lookup<0>(st, first, step, d, r);
  }
  d.reader = r;
  d.reading_ahead = true;
}

// The look-up table of a Huffman table, built unless an earlier component
// of the scan uses the same table in the same role. built: the tables so
// far, index as in lookups.
const lookup_entry* lookup_of(lookup_decoder& d, const huff_table* t, bool dc,
                              const huff_table* (&built)[8]) {
  int slot = dc ? 0 : 1;
  for (; slot < 8 && built[slot]; slot += 2)
    if (built[slot] == t) return d.lookups[slot];
  build_lookup_table(*t, dc, d.lookups[slot]);
  built[slot] = t;
  return d.lookups[slot];
}

// Builds the scan's tables and the plans of its blocks, from the tables of
// each scan component (decoding tables built); the scan set-up has filled
// mcu_block_owner before this.
void start_lookup_decoder(lookup_decoder& d, decoder_state& st,
                          bit_reader& plain, const huff_table* const dc[],
                          const huff_table* const ac[],
                          const std::int16_t* const quant[]) {
  const huff_table* built[8] = {};
  const lookup_entry* dc_lookup[4] = {};
  const lookup_entry* ac_lookup[4] = {};
  const dc_only_entry* dc_only[4] = {};
  int dc_only_built = 0;
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    dc_lookup[ci] = lookup_of(d, dc[ci], true, built);
    ac_lookup[ci] = lookup_of(d, ac[ci], false, built);
    // The DC-only table, shared by components of the same two tables (one
    // table less in the level-1 cache for the usual two chroma components).
    for (int cj = 0; cj < ci && !dc_only[ci]; cj++)
      if (dc[cj] == dc[ci] && ac[cj] == ac[ci]) dc_only[ci] = dc_only[cj];
    if (!dc_only[ci]) {
      build_dc_only_table(dc_lookup[ci], ac_lookup[ci],
                          d.dc_only[dc_only_built]);
      dc_only[ci] = d.dc_only[dc_only_built++];
    }
    for (int k = 0; k < 64; k++)
      d.dequant[ci][k] = {quant[ci][k],
                          static_cast<std::uint16_t>(zigzag_order[k])};
  }
  for (int b = 0; b < st.mcu_block_total && b < max_blocks_in_mcu; b++) {
    int ci = st.mcu_block_owner[b];
    d.plans[b] = {
        dc_only[ci], dc_lookup[ci], ac_lookup[ci], d.dequant[ci],
        quant[ci],   dc[ci],        ac[ci],        &st.dc_predictors[ci]};
  }
  d.reading_ahead = false;
  d.span = {};
  d.span.plain = &plain;
}

}  // namespace
