// GIF's LZW compressor: bytes (colour indexes or grey levels) to codes of
// variable width, from the minimum code size + 1 up to 12 bits, with a clear
// code whenever a new string finds the table full, packed least significant
// bit first into data sub-blocks of at most 255 bytes, each behind its count
// byte. The codes depend only on which strings the table holds, not on how
// it is searched, so the two compressors below give the same bytes for every
// input:
// - lzw_compressor (decoder/lzw_stream.h, where its per-byte step lives)
//   keeps each string as one 32-bit word (key and the code's tag) in a
//   table of 32768 slots, at most 1/8 full, found by one XOR of the
//   waiting tag and the byte's spread; the step has no branch on whether a
//   string is new, lists the codes it writes and packs them into data after
//   each run of bytes through a 64-bit accumulator, one 8-byte store per
//   code; a clear empties the whole table; it hands over 16 sub-blocks at a
//   time;
// - lzw_plain_compressor probes a 5003-slot hash table, packs a byte at a
//   time and hands over each sub-block as it fills; it is the reference for
//   tests and the compressor of builds with plain kernels only.
// Pure routines: they touch only their own record, the table given to
// lzw_start and the block writer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/lzw_stream.h"
#include "decoder/state.h"

// Starts (or restarts) a compressor with initial code width
// initial_bits = minimum code size + 1 (3..9) and writes the clear code.
// The table must be zero the first time; a restart clears what the last
// run set.
void lzw_start(lzw_compressor& c, std::uint32_t* table, int initial_bits,
               lzw_block_writer* write, void* context);
// Compresses count bytes; the string state carries over to the next call.
void lzw_compress(lzw_compressor& c, const sample* in, std::size_t count);
// Writes the waiting code and the end code, and hands over every byte
// still held, the last sub-block possibly short.
void lzw_finish(lzw_compressor& c);

constexpr int lzw_hash_size = 5003;  // a prime above the 4096 codes

struct lzw_plain_compressor {
  std::int16_t hash_code[lzw_hash_size];    // 0 marks an empty slot
  std::int16_t hash_prefix[lzw_hash_size];  // valid where hash_code != 0
  std::uint8_t hash_suffix[lzw_hash_size];  // valid where hash_code != 0
  lzw_block_writer* write;
  void* context;
  int initial_bits;
  int clear_code;
  int end_code;
  // Copied into a local while bytes are compressed and stored back once.
  struct registers {
    int code_bits;       // width of the next code, 3..12
    int largest_code;    // 2^code_bits - 1, or 4096 at width 12
    int next_code;       // next free code, at most 4096
    int waiting_code;    // longest string matched so far
    bool first_byte;     // no byte compressed since the start
    std::uint32_t bits;  // accumulator; new codes go above the bits held
    int bit_count;       // bits held in the accumulator
    int packet_bytes;    // data bytes in the packet, 0..255
  } reg;
  std::uint8_t packet[256];  // byte 0: count, bytes 1..255: data
};

void lzw_start_plain(lzw_plain_compressor& c, int initial_bits,
                     lzw_block_writer* write, void* context);
void lzw_compress_plain(lzw_plain_compressor& c, const sample* in,
                        std::size_t count);
void lzw_finish_plain(lzw_plain_compressor& c);
