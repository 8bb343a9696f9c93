// The GIF writer's LZW compressor record and its per-byte step. The writer
// owns the compressor (writers/lzw.h starts and finishes it and writes its
// sub-blocks); the record and the step live here so that a quantizer that
// the writer hands its running compressor (decoder_methods'
// index_compressor) can compress colour indexes inside the loop that maps
// them, the two dependent chains overlapping, instead of handing finished
// rows to write_pixel_rows.
//
// Bytes (colour indexes or grey levels) become codes of variable width,
// from the minimum code size + 1 up to 12 bits, with a clear code whenever
// a new string finds the table full, packed least significant bit first.
//
// The step keeps every code in a scrambled form, its tag: tag = code * 2531
// mod 4096, a one-to-one map of the 12-bit codes onto themselves, so that
// neighbouring codes get tags far apart. A string (prefix, byte) is looked
// up at slot prefix tag XOR a spread of the byte: from one byte to the next
// the chain is the table load, an AND and an XOR, with no multiply. Its
// word holds the string's key (prefix tag << 8 | byte) in bits 12-31 and
// its own tag in bits 0-11 (0 marks an empty slot: no code's tag is 0). The
// table has 32768 slots, at most 1/8 full, so that a look-up nearly always
// ends at its first slot, and a clear empties all of it at once.
//
// A new string appends the tag and width of the code it writes to a list
// of pending codes, which becomes bits after the run of bytes (lzw_store)
// or when the list is full, outside the step. (A form without a branch on
// whether a string is new, which stores into a spare word and picks the
// next tag with a conditional move, compressed a photo's indexes alone 2
// to 5 % faster than this one but made both fused mapping loops slower.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "decoder/state.h"

// Receives whole sub-blocks (count byte, data bytes), in file order.
using lzw_block_writer = void(void* context, const std::uint8_t* blocks,
                              std::size_t size);

constexpr int lzw_max_bits = 12;
constexpr int lzw_code_limit = 1 << lzw_max_bits;  // 4096 codes
// The string table: 2^15 slots of 32 bits (128 KiB).
// Smaller tables (2^13 or 2^14 slots) fit the caches better but send more
// look-ups past their first slot, which costs more than it saves.
constexpr int lzw_table_bits = 15;
constexpr std::size_t lzw_table_slots = std::size_t{1} << lzw_table_bits;
constexpr int lzw_blocks_per_write = 16;
constexpr std::size_t lzw_block_data = 255;
constexpr std::size_t lzw_data_per_write = lzw_blocks_per_write * lzw_block_data;
// Pending codes between two packings; the step packs when the list is full.
constexpr std::size_t lzw_pending_limit = 2048;

constexpr std::uint32_t lzw_tag_factor = 2531;  // odd: one-to-one mod 4096
constexpr std::uint32_t lzw_untag_factor = [] {
  std::uint32_t inverse = 1;  // Newton's iteration for the inverse mod 2^32
  for (int i = 0; i < 5; i++) inverse *= 2 - lzw_tag_factor * inverse;
  return inverse & (lzw_code_limit - 1);
}();
static_assert(((lzw_tag_factor * lzw_untag_factor) & (lzw_code_limit - 1)) ==
              1);

inline std::uint32_t lzw_tag(std::uint32_t code) {
  return (code * lzw_tag_factor) & (lzw_code_limit - 1);
}
inline std::uint32_t lzw_untag(std::uint32_t tag) {
  return (tag * lzw_untag_factor) & (lzw_code_limit - 1);
}
// The byte's part of a slot number: the top bits of a multiplicative hash.
inline std::uint32_t lzw_byte_spread(std::uint32_t x) {
  return (x * 0x9E3779B1u) >> (32 - lzw_table_bits);
}

struct lzw_compressor {
  std::uint32_t* table;  // lzw_table_slots words
  lzw_block_writer* write;
  void* context;
  // Writes the full sub-blocks of a full data buffer and keeps the bytes
  // beyond them (the writer's routine; called once per 4080 data bytes).
  void (*write_full_blocks)(lzw_compressor& c);
  bool started;
  int initial_bits;  // width after every clear
  int clear_code;
  int end_code;
  int code_bits;           // width of the next code, 3..12
  int next_code;           // next free code, at most 4096 between calls
  std::uint32_t waiting;   // tag of the longest string matched so far
  bool first_byte;         // nothing compressed since the start
  std::uint64_t bits;      // codes not yet in data; new ones go above bit_count
  int bit_count;           // 0..7 between codes
  std::size_t data_bytes;  // complete data bytes held in data
  // Pending codes: tag in bits 0-11, width in bits 12-15. A step appends
  // at most two (its code and a clear code) to a list shorter than the
  // limit.
  std::uint16_t pending[lzw_pending_limit + 1];
  // Data bytes of the next sub-blocks; the slack takes 8-byte stores of
  // the accumulator.
  std::uint8_t data[lzw_data_per_write + 16];
  std::uint8_t blocks[lzw_blocks_per_write * (lzw_block_data + 1)];
};

// The compressor's working values, held in locals while bytes are
// compressed: load them, run lzw_step per byte, store them back.
struct lzw_registers {
  std::uint32_t* table;
  std::uint16_t* pending;  // the next free entry of the pending list
  std::uint16_t* pending_end;
  std::uint32_t waiting;  // tag
  std::uint32_t next;     // next free code
  std::uint32_t width;    // width of the next code << 12
  // A new string that takes next past this changes the width (at 2^width)
  // or, at 4096, finds the table full.
  std::uint32_t limit;
};

inline std::uint32_t lzw_limit_at(int bits) {
  return bits == lzw_max_bits ? lzw_code_limit : 1u << bits;
}

inline lzw_registers lzw_load(lzw_compressor& c) {
  return {c.table,
          c.pending,
          c.pending + lzw_pending_limit,
          c.waiting,
          static_cast<std::uint32_t>(c.next_code),
          static_cast<std::uint32_t>(c.code_bits) << 12,
          lzw_limit_at(c.code_bits)};
}

// Packs the pending codes into data, LSB first, one 8-byte store of the
// accumulator per code, handing over full runs of sub-blocks on the way.
[[gnu::noinline]] inline void lzw_pack(lzw_compressor& c,
                                       const std::uint16_t* end) {
  std::uint64_t bits = c.bits;
  std::uint32_t held = static_cast<std::uint32_t>(c.bit_count);
  std::size_t length = c.data_bytes;
  std::uint8_t* const data = c.data;
  for (const std::uint16_t* p = c.pending; p < end; p++) {
    bits |= std::uint64_t{lzw_untag(*p & (lzw_code_limit - 1))} << held;
    held += static_cast<std::uint32_t>(*p >> 12);
    std::memcpy(data + length, &bits, 8);
    length += held >> 3;
    bits >>= held & ~7u;
    held &= 7;
    if (length >= lzw_data_per_write) [[unlikely]] {
      c.data_bytes = length;
      c.write_full_blocks(c);
      length = c.data_bytes;
    }
  }
  c.bits = bits;
  c.bit_count = static_cast<int>(held);
  c.data_bytes = length;
}

inline void lzw_store(lzw_compressor& c, const lzw_registers& r) {
  lzw_pack(c, r.pending);
  c.waiting = r.waiting;
  c.next_code = static_cast<int>(r.next);
  c.code_bits = static_cast<int>(r.width >> 12);
}

// Empties the whole table at a clear code. (The step's own cold paths are
// written out in it: as routines that take and return the registers, the
// compilers kept those registers in vector registers for the whole loop.)
[[gnu::noinline, gnu::cold]] inline void lzw_empty_table(std::uint32_t* table) {
  std::memset(table, 0, sizeof(std::uint32_t) * lzw_table_slots);
}

// Compresses one byte x after the first (the first only becomes the waiting
// code). The look-up of (waiting, x) ends at its first slot unless that
// slot holds another string; then the probe goes on to the next slots
// (rare at 1/8 load). A held string's tag becomes the waiting tag. A new
// string appends the waiting code to the pending list, takes the empty slot
// the look-up ended at and a new code, and x becomes the waiting code.
[[gnu::always_inline]] inline void lzw_step(lzw_compressor& c, lzw_registers& r,
                                            std::uint32_t x) {
  const std::uint32_t key = r.waiting << 8 | x;
  std::uint32_t slot = r.waiting ^ lzw_byte_spread(x);
  std::uint32_t entry = r.table[slot];
  // The slot holds (waiting, x) when entry - key word is its tag, 1..4095:
  // an empty slot (0) or another key gives at least 4096, modulo 2^32.
  if (entry - (key << 12) - 1 < lzw_code_limit - 1) [[likely]] {
    r.waiting = entry & (lzw_code_limit - 1);
    return;
  }
  if (entry != 0) {
    do {
      slot = (slot + 1) & (lzw_table_slots - 1);
      entry = r.table[slot];
    } while (entry != 0 && (entry >> 12) != key);
    if (entry != 0) {
      r.waiting = entry & (lzw_code_limit - 1);
      return;
    }
  }
  *r.pending++ = static_cast<std::uint16_t>(r.waiting | r.width);
  r.table[slot] = key << 12 | lzw_tag(r.next);
  r.next++;
  r.waiting = lzw_tag(x);
  // The new code took next past the limit: at a width below 12 the codes
  // from now on are one bit wider; at 12 the table was full (the store
  // above went into a slot that is emptied now): empty it, append the
  // clear code at width 12 and fall back to the initial width.
  if (r.next > r.limit) [[unlikely]] {
    if (r.width < (lzw_max_bits << 12)) {
      r.width += 1u << 12;
      r.limit = lzw_limit_at(static_cast<int>(r.width >> 12));
    } else {
      lzw_empty_table(r.table);
      *r.pending++ = static_cast<std::uint16_t>(
          lzw_tag(static_cast<std::uint32_t>(c.clear_code)) | r.width);
      r.next = static_cast<std::uint32_t>(c.clear_code + 2);
      r.width = static_cast<std::uint32_t>(c.initial_bits) << 12;
      r.limit = lzw_limit_at(c.initial_bits);
    }
  }
  if (r.pending >= r.pending_end) [[unlikely]] {
    lzw_pack(c, r.pending);
    r.pending = c.pending;
  }
}

// Compresses count bytes; the string state carries over to the next call.
inline void lzw_stream_compress(lzw_compressor& c, const sample* in,
                                std::size_t count) {
  const sample* __restrict p = in;
  const sample* const end = in + count;
  if (p == end) return;
  if (c.first_byte) {
    c.waiting = lzw_tag(*p++);
    c.first_byte = false;
  }
  lzw_registers r = lzw_load(c);
  while (p < end) lzw_step(c, r, *p++);
  lzw_store(c, r);
}
