// GIF's LZW compressor: the one-word-per-string compressor and its plain
// twin.

#include "writers/lzw.h"

#include <cstring>

namespace {

int largest_code_at(int bits) {
  return bits == lzw_max_bits ? lzw_code_limit : (1 << bits) - 1;
}

// Hands over the first count data bytes as sub-blocks of 255 bytes, the
// last one shorter when count is not a multiple of 255.
void write_blocks(lzw_compressor& c, std::size_t count) {
  std::uint8_t* out = c.blocks;
  for (std::size_t at = 0; at < count; at += lzw_block_data) {
    const std::size_t n =
        count - at < lzw_block_data ? count - at : lzw_block_data;
    *out++ = static_cast<std::uint8_t>(n);
    std::memcpy(out, c.data + at, n);
    out += n;
  }
  if (out != c.blocks)
    c.write(c.context, c.blocks, static_cast<std::size_t>(out - c.blocks));
}

// Writes out the full sub-blocks of a full data buffer and keeps the few
// bytes beyond them.
void write_full_blocks(lzw_compressor& c) {
  write_blocks(c, lzw_data_per_write);
  std::memcpy(c.data, c.data + lzw_data_per_write, 8);
  c.data_bytes -= lzw_data_per_write;
}

// One code at the current width, bytes stored one at a time; then the
// width rises when the next free code no longer fits. For the codes
// outside the compress loop: the first clear code and the last two codes.
void put_code(lzw_compressor& c, int code) {
  c.bits |= static_cast<std::uint64_t>(code) << c.bit_count;
  c.bit_count += c.code_bits;
  while (c.bit_count >= 8) {
    c.data[c.data_bytes++] = static_cast<std::uint8_t>(c.bits);
    if (c.data_bytes == lzw_data_per_write) write_full_blocks(c);
    c.bits >>= 8;
    c.bit_count -= 8;
  }
  if (c.next_code > largest_code_at(c.code_bits)) c.code_bits++;
}

}  // namespace

void lzw_start(lzw_compressor& c, std::uint32_t* table, int initial_bits,
               lzw_block_writer* write, void* context) {
  if (c.started && c.table == table)
    std::memset(table, 0, sizeof(std::uint32_t) * lzw_table_slots);
  c.table = table;
  c.write = write;
  c.context = context;
  c.write_full_blocks = write_full_blocks;
  c.started = true;
  c.initial_bits = initial_bits;
  c.clear_code = 1 << (initial_bits - 1);
  c.end_code = c.clear_code + 1;
  c.code_bits = initial_bits;
  c.next_code = c.clear_code + 2;
  c.waiting = 0;
  c.first_byte = true;
  c.bits = 0;
  c.bit_count = 0;
  c.data_bytes = 0;
  put_code(c, c.clear_code);
}

void lzw_compress(lzw_compressor& c, const sample* in, std::size_t count) {
  lzw_stream_compress(c, in, count);
}

void lzw_finish(lzw_compressor& c) {
  if (!c.first_byte) put_code(c, static_cast<int>(lzw_untag(c.waiting)));
  put_code(c, c.end_code);
  if (c.bit_count > 0) {
    c.data[c.data_bytes++] = static_cast<std::uint8_t>(c.bits);
    if (c.data_bytes == lzw_data_per_write) write_full_blocks(c);
    c.bits = 0;
    c.bit_count = 0;
  }
  write_blocks(c, c.data_bytes);
  c.data_bytes = 0;
}

// ---- plain twin --------------------------------------------------------

namespace {

using plain_registers = lzw_plain_compressor::registers;

// Writes the count data bytes after the packet's count byte as one
// sub-block, when there are any; the caller starts the next packet.
void flush_packet(lzw_plain_compressor& c, int count) {
  if (count == 0) return;
  c.packet[0] = static_cast<std::uint8_t>(count);
  c.write(c.context, c.packet, static_cast<std::size_t>(count) + 1);
}

// Appends one code at the current width, LSB first; raises the width
// once the next free code no longer fits.
[[gnu::always_inline]] inline void put_code(lzw_plain_compressor& c,
                                            plain_registers& r, int code) {
  r.bits |= static_cast<std::uint32_t>(code) << r.bit_count;
  r.bit_count += r.code_bits;
  while (r.bit_count >= 8) {
    c.packet[++r.packet_bytes] = static_cast<std::uint8_t>(r.bits);
    if (r.packet_bytes == 255) {
      flush_packet(c, 255);
      r.packet_bytes = 0;
    }
    r.bits >>= 8;
    r.bit_count -= 8;
  }
  if (r.next_code > r.largest_code) {
    r.code_bits++;
    r.largest_code = largest_code_at(r.code_bits);
  }
}

}  // namespace

void lzw_start_plain(lzw_plain_compressor& c, int initial_bits,
                     lzw_block_writer* write, void* context) {
  c.write = write;
  c.context = context;
  c.initial_bits = initial_bits;
  c.clear_code = 1 << (initial_bits - 1);
  c.end_code = c.clear_code + 1;
  plain_registers& r = c.reg;
  r.code_bits = initial_bits;
  r.largest_code = (1 << initial_bits) - 1;
  r.next_code = c.clear_code + 2;
  r.waiting_code = 0;
  r.first_byte = true;
  r.bits = 0;
  r.bit_count = 0;
  r.packet_bytes = 0;
  std::memset(c.hash_code, 0, sizeof c.hash_code);
  put_code(c, r, c.clear_code);
}

void lzw_compress_plain(lzw_plain_compressor& c, const sample* in,
                        std::size_t count) {
  std::int16_t* __restrict codes = c.hash_code;
  std::int16_t* __restrict prefixes = c.hash_prefix;
  std::uint8_t* __restrict suffixes = c.hash_suffix;
  const int clear_code = c.clear_code;
  plain_registers r = c.reg;
  const sample* __restrict p = in;
  const sample* const end = in + count;
  if (r.first_byte && p < end) {
    r.waiting_code = *p++;
    r.first_byte = false;
  }
  while (p < end) {
    const int x = *p++;
    const int waiting = r.waiting_code;
    int i = (x << 4) + waiting;
    if (i >= lzw_hash_size) i -= lzw_hash_size;
    if (codes[i] != 0) {
      if (prefixes[i] == waiting && suffixes[i] == x) {
        r.waiting_code = codes[i];
        continue;
      }
      // Probe; 5003 is prime, so the walk reaches every slot and the
      // table, never full, always has an empty one.
      const int step = i == 0 ? 1 : lzw_hash_size - i;
      bool found = false;
      for (;;) {
        i -= step;
        if (i < 0) i += lzw_hash_size;
        if (codes[i] == 0) break;
        if (prefixes[i] == waiting && suffixes[i] == x) {
          found = true;
          break;
        }
      }
      if (found) {
        r.waiting_code = codes[i];
        continue;
      }
    }
    put_code(c, r, waiting);
    if (r.next_code < lzw_code_limit) {
      codes[i] = static_cast<std::int16_t>(r.next_code++);
      prefixes[i] = static_cast<std::int16_t>(waiting);
      suffixes[i] = static_cast<std::uint8_t>(x);
    } else {
      std::memset(codes, 0, sizeof c.hash_code);
      r.next_code = clear_code + 2;
      put_code(c, r, clear_code);  // at width 12
      r.code_bits = c.initial_bits;
      r.largest_code = (1 << c.initial_bits) - 1;
    }
    r.waiting_code = x;
  }
  c.reg = r;
}

void lzw_finish_plain(lzw_plain_compressor& c) {
  plain_registers& r = c.reg;
  if (!r.first_byte) put_code(c, r, r.waiting_code);
  put_code(c, r, c.end_code);
  if (r.bit_count > 0) {
    c.packet[++r.packet_bytes] = static_cast<std::uint8_t>(r.bits);
    if (r.packet_bytes == 255) {
      flush_packet(c, 255);
      r.packet_bytes = 0;
    }
  }
  flush_packet(c, r.packet_bytes);
  r.packet_bytes = 0;
  r.bits = 0;
  r.bit_count = 0;
}
