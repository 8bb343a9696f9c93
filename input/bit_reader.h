// Plain bit-level reading of entropy-coded data (local stand-in with the
// agreed API until the shared reader lands).
#pragma once

#include <cstdint>

#include "decoder/errors.h"
#include "decoder/state.h"
#include "input/marker_reader.h"
#include "input/source.h"

inline constexpr std::int16_t zigzag_order[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
inline constexpr std::int32_t extend_threshold[16] = {
    0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
inline constexpr std::int32_t extend_offset[16] = {
    0,    -1,   -3,    -7,    -15,   -31,   -63,    -127,
    -255, -511, -1023, -2047, -4095, -8191, -16383, -32767};

struct bit_reader {
  decoder_state* st;
  std::uint64_t acc;
  int held;
  bool end_reported;
};

inline void start_bit_reader(bit_reader& br, decoder_state& st) {
  br = {&st, 0, 0, false};
}

inline std::int32_t take_held_bits(bit_reader& br, int n) {
  std::int32_t r = static_cast<std::int32_t>(br.acc >> (64 - n));
  br.acc <<= n;
  br.held -= n;
  return r;
}

[[gnu::noinline]] inline std::int32_t read_bits(bit_reader& br, int n) {
  decoder_state& st = *br.st;
  while (br.held < 25) {
    std::int32_t byte = fetch_byte(st);
    if (byte == 0xFF) {
      std::int32_t next = fetch_byte(st);
      if (next != 0) {
        push_back_marker(st, next);
        if (br.held >= n) break;
        if (!br.end_reported) {
          warn(st, "Corrupt JPEG data: premature end of data segment");
          br.end_reported = true;
        }
        byte = 0;
      }
    }
    br.acc |= static_cast<std::uint64_t>(byte) << (56 - br.held);
    br.held += 8;
  }
  return take_held_bits(br, n);
}

inline std::int32_t get_bits(bit_reader& br, int n) {
  if (n > br.held) return read_bits(br, n);
  return take_held_bits(br, n);
}

inline std::int32_t get_bit(bit_reader& br) {
  if (br.held == 0) return read_bits(br, 1);
  return take_held_bits(br, 1);
}

inline std::int32_t symbol_of_code(bit_reader& br, const huff_table& t,
                                   std::int32_t code, int l) {
  if (l <= 16) {
    std::int32_t offset = code - t.mincode[l];
    if (offset >= 0 && offset < t.bits[l])
      return t.huffval[t.valptr[l] + offset];
  }
  warn(*br.st, "Corrupt JPEG data: bad Huffman code");
  return 0;
}

inline std::int32_t decode_symbol(bit_reader& br, const huff_table& t) {
  std::int32_t code = get_bit(br);
  int l = 1;
  while (code > t.maxcode[l]) {
    code = (code << 1) | get_bit(br);
    l++;
  }
  return symbol_of_code(br, t, code, l);
}

constexpr std::int32_t extend(std::int32_t v, int s) {
  return v < extend_threshold[s] ? v + extend_offset[s] : v;
}

inline std::int32_t dc_difference(bit_reader& br, std::int32_t s) {
  if (s > 15) {
    warn(*br.st, "Corrupt JPEG data: bad Huffman code");
    return 0;
  }
  return s ? extend(get_bits(br, s), s) : 0;
}

inline bool restart_due(const decoder_state& st) {
  return st.restart_interval != 0 && st.restarts_left == 0;
}

[[gnu::noinline]] inline void read_restart(bit_reader& br) {
  decoder_state& st = *br.st;
  std::int32_t whole_bytes = br.held / 8;
  br.acc = 0;
  br.held = 0;
  br.end_reported = false;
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

inline void count_mcu(decoder_state& st) {
  if (!st.restart_interval) return;
  st.restarts_left = static_cast<std::int16_t>(
      static_cast<std::uint16_t>(st.restarts_left) - 1u);
}
