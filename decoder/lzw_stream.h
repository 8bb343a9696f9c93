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
// Each string is one 32-bit word (prefix code, next byte and code) in a
// table of 32768 slots, at most 1/8 full, so that a look-up is nearly
// always one load and one compare.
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
// The string table: 2^15 slots of 32 bits (128 KiB). A larger table (a
// direct one of 4096 x 256 codes takes 2 MiB) finds strings no faster and
// pushes the dithering mapper's tables out of the caches, which costs the
// whole program more than it saves.
constexpr int lzw_table_bits = 15;
constexpr std::size_t lzw_table_slots = std::size_t{1} << lzw_table_bits;
constexpr int lzw_blocks_per_write = 16;
constexpr std::size_t lzw_block_data = 255;
constexpr std::size_t lzw_data_per_write = lzw_blocks_per_write * lzw_block_data;

struct lzw_compressor {
  // lzw_table_slots words: the string's key (prefix code << 8 | byte) in
  // bits 12-31, its code in bits 0-11; 0 marks an empty slot (no code is 0).
  std::uint32_t* table;
  // The slot of every code given out, so that a clear empties only those.
  std::uint32_t slot_of_code[lzw_code_limit];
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
  int largest_code;        // 2^code_bits - 1, or 4096 at width 12
  int next_code;           // next free code, at most 4096 between calls
  int waiting_code;        // the longest string matched so far
  bool first_byte;         // nothing compressed since the start
  std::uint64_t bits;      // codes not yet in data; new ones go above bit_count
  int bit_count;           // 0..7 between codes
  std::size_t data_bytes;  // complete data bytes held in data
  // Data bytes of the next sub-blocks; the slack takes 8-byte stores of
  // the accumulator.
  std::uint8_t data[lzw_data_per_write + 16];
  std::uint8_t blocks[lzw_blocks_per_write * (lzw_block_data + 1)];
};

// The compressor's working values, held in locals while bytes are
// compressed: load them, run lzw_step per byte, store them back.
struct lzw_registers {
  std::uint32_t* table;
  std::uint32_t* slots;
  std::uint8_t* data;
  std::uint64_t bits;
  std::uint32_t held;
  std::size_t length;
  std::uint32_t waiting;
  std::uint32_t next;
  std::uint32_t width;
  std::uint32_t largest;
};

inline int lzw_largest_code_at(int bits) {
  return bits == lzw_max_bits ? lzw_code_limit : (1 << bits) - 1;
}

inline lzw_registers lzw_load(lzw_compressor& c) {
  return {c.table,
          c.slot_of_code,
          c.data,
          c.bits,
          static_cast<std::uint32_t>(c.bit_count),
          c.data_bytes,
          static_cast<std::uint32_t>(c.waiting_code),
          static_cast<std::uint32_t>(c.next_code),
          static_cast<std::uint32_t>(c.code_bits),
          static_cast<std::uint32_t>(c.largest_code)};
}

inline void lzw_store(lzw_compressor& c, const lzw_registers& r) {
  c.bits = r.bits;
  c.bit_count = static_cast<int>(r.held);
  c.data_bytes = r.length;
  c.waiting_code = static_cast<int>(r.waiting);
  c.next_code = static_cast<int>(r.next);
  c.code_bits = static_cast<int>(r.width);
  c.largest_code = static_cast<int>(r.largest);
}

// The slot a key's probe starts at: the top bits of a multiplicative hash
// (2^32 / golden ratio), which spreads the neighbouring keys of one prefix
// over the whole table.
inline std::uint32_t lzw_home_slot(std::uint32_t key) {
  return (key * 0x9E3779B1u) >> (32 - lzw_table_bits);
}

// Empties the slots of every code given out since the last clear, from
// clear code + 2 up to end_code (exclusive).
inline void lzw_clear_table(lzw_compressor& c, int end_code) {
  std::uint32_t* const table = c.table;
  for (int code = c.clear_code + 2; code < end_code; code++)
    table[c.slot_of_code[code]] = 0;
}

// Appends code at the current width to the data: one 8-byte store of the
// accumulator and the count of whole bytes it completed.
[[gnu::always_inline]] inline void lzw_put(lzw_registers& r,
                                           std::uint64_t code,
                                           std::uint32_t width) {
  r.bits |= code << r.held;
  r.held += width;
  std::memcpy(r.data + r.length, &r.bits, 8);
  r.length += r.held >> 3;
  r.bits >>= r.held & ~7u;
  r.held &= 7;
}

// The string table is full and a new string follows: empty it and write
// the clear code at width 12, then fall back to the initial width.
// The cold routines take and return the registers by value, so that the
// caller's copy never has its address taken and stays in registers.
[[gnu::noinline, gnu::cold]] inline lzw_registers lzw_restart_table(
    lzw_compressor& c, lzw_registers r) {
  lzw_clear_table(c, static_cast<int>(r.next));
  r.next = static_cast<std::uint32_t>(c.clear_code + 2);
  lzw_put(r, static_cast<std::uint64_t>(c.clear_code), r.width);
  r.width = static_cast<std::uint32_t>(c.initial_bits);
  r.largest = (1u << r.width) - 1;
  return r;
}

[[gnu::noinline, gnu::cold]] inline lzw_registers lzw_write_full(
    lzw_compressor& c, lzw_registers r) {
  c.data_bytes = r.length;
  c.write_full_blocks(c);
  r.length = c.data_bytes;
  return r;
}

// Compresses one byte x after the first (the first only becomes the
// waiting code). A held string (prefix waiting, byte x) costs one load, one
// compare and a well-predicted branch, and its code becomes the waiting
// code; a slot holding another string sends the probe on to the next slots
// (rare at 1/8 load). A new string writes the waiting code, takes the
// empty slot the probe ended at and a new code, and x becomes the waiting
// code. (A form that computes both outcomes and keeps one by masks, without
// the branch, measured no faster, alone or inside the mapper's loop.)
[[gnu::always_inline]] inline void lzw_step(lzw_compressor& c,
                                                    lzw_registers& r,
                                                    std::uint32_t x) {
  const std::uint32_t key = r.waiting << 8 | x;
  std::uint32_t slot = lzw_home_slot(key);
  std::uint32_t entry = r.table[slot];
  if (((entry >> 12) == key) & (entry != 0)) [[likely]] {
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
  lzw_put(r, r.waiting, r.width);
  if (r.next > r.largest) [[unlikely]] {
    r.width++;
    r.largest = static_cast<std::uint32_t>(
        lzw_largest_code_at(static_cast<int>(r.width)));
  }
  if (r.next < lzw_code_limit) [[likely]] {
    r.table[slot] = key << 12 | r.next;
    r.slots[r.next] = slot;
    r.next++;
  } else {
    r = lzw_restart_table(c, r);
  }
  r.waiting = x;
  if (r.length >= lzw_data_per_write) [[unlikely]]
    r = lzw_write_full(c, r);
}

// Compresses count bytes; the string state carries over to the next call.
inline void lzw_stream_compress(lzw_compressor& c, const sample* in,
                                std::size_t count) {
  const sample* __restrict p = in;
  const sample* const end = in + count;
  if (p == end) return;
  if (c.first_byte) {
    c.waiting_code = *p++;
    c.first_byte = false;
  }
  lzw_registers r = lzw_load(c);
  while (p < end) lzw_step(c, r, *p++);
  lzw_store(c, r);
}
