// Bit reader of Huffman-coded scan data, shared by the sequential and the
// progressive Huffman decoders: the bits held between MCUs, refills from
// the input byte source (stuffed bytes, a marker ending the data, the
// premature-end warning), code-by-code symbol decoding, EXTEND, the DC
// predictor and the restart marker between intervals. Everything here has
// internal linkage: each decoder's translation unit gets its own copy, so
// the compiler inlines it as if it were written there (and a routine one
// decoder does not call is no error).
#pragma once

#include <cstdint>

#include "decoder/errors.h"
#include "decoder/state.h"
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

// The bits of a scan's data segment, kept between MCUs: the bits held,
// left-aligned, so the oldest valid bit is bit 63 and every bit below the
// 'held' valid ones is zero. 'held' is at most 32: a refill stops at 25
// bits or more.
struct bit_reader {
  decoder_state* st;
  std::uint64_t acc;
  int held;
  bool end_reported;  // "premature end of data segment" given in this
                      // segment
};

// At the start of a scan.
inline void start_bit_reader(bit_reader& br, decoder_state& st) {
  br = {&st, 0, 0, false};
}

// The next byte a refill inserts, with `held` bits held and n wanted: a
// data byte (a stuffed 0xFF 0x00 gives 0xFF); at a marker, which is pushed
// back so that every later refill meets it again (until read_restart or
// the marker reader consumes it), -1 when the n bits are already held, else
// a zero byte after the once-per-segment warning.
inline std::int32_t next_refill_byte(bit_reader& br, int n) {
  decoder_state& st = *br.st;
  std::int32_t byte = fetch_byte(st);
  if (byte != 0xFF) return byte;
  std::int32_t next = fetch_byte(st);
  if (next == 0) return 0xFF;
  push_back_marker(st, next);
  if (br.held >= n) return -1;
  if (!br.end_reported) {
    warn(st, "Corrupt JPEG data: premature end of data segment");
    br.end_reported = true;
  }
  return 0;
}

// The oldest n bits held (n = 1..16, n <= held).
inline std::int32_t take_bits(bit_reader& br, int n) {
  std::int32_t r = static_cast<std::int32_t>(br.acc >> (64 - n));
  br.acc <<= n;
  br.held -= n;
  return r;
}

// The slow path: refills a byte at a time to at least 25 bits, or, once
// the data segment has reached a marker, to just n bits with zero bytes;
// then takes n bits (1..16).
[[gnu::noinline]] inline std::int32_t read_bits(bit_reader& br, int n) {
  while (br.held < 25) {
    std::int32_t byte = next_refill_byte(br, n);
    if (byte < 0) break;
    br.acc |= static_cast<std::uint64_t>(byte) << (56 - br.held);
    br.held += 8;
  }
  return take_bits(br, n);
}

// n bits (1..16), refilling when fewer are held.
inline std::int32_t get_bits(bit_reader& br, int n) {
  if (n > br.held) return read_bits(br, n);
  return take_bits(br, n);
}

inline std::int32_t get_bit(bit_reader& br) {
  if (br.held == 0) return read_bits(br, 1);
  return take_bits(br, 1);
}

// The symbol of a finished code of l bits (l stops at 17 at the latest:
// maxcode[17] exceeds every 17-bit code); a code without a symbol is a bad
// code: the warning and symbol 0. For any counts, a code that matches lies
// within its length's symbols; the test keeps that local rather than
// proved.
[[maybe_unused]] std::int32_t symbol_of_code(bit_reader& br,
                                             const huff_table& t,
                                             std::int32_t code, int l) {
  if (l <= 16) {
    std::int32_t offset = code - t.mincode[l];
    if (offset >= 0 && offset < t.bits[l])
      return t.huffval[t.valptr[l] + offset];
  }
  warn(*br.st, "Corrupt JPEG data: bad Huffman code");
  return 0;
}

// DECODE (T.81 Figure F.16), one code bit at a time.
[[maybe_unused]] std::int32_t decode_symbol(bit_reader& br,
                                            const huff_table& t) {
  std::int32_t code = get_bit(br);
  int l = 1;
  while (code > t.maxcode[l]) {
    code = (code << 1) | get_bit(br);
    l++;
  }
  return symbol_of_code(br, t, code, l);
}

// EXTEND (T.81 Figure F.12) of a value v of s bits (1..15).
constexpr std::int32_t extend(std::int32_t v, int s) {
  return v < extend_threshold[s] ? v + extend_offset[s] : v;
}

// The DC difference of category s. A category above 15 can only come from
// a corrupt table: the warning, no bits read and a difference of 0.
inline std::int32_t dc_difference(bit_reader& br, std::int32_t s) {
  if (s > 15) {
    warn(*br.st, "Corrupt JPEG data: bad Huffman code");
    return 0;
  }
  return s ? extend(get_bits(br, s), s) : 0;
}

// Adds a DC difference to a predictor and returns the new prediction
// times q0. The predictor wraps in 16 bits; the product is stored in 16
// bits.
inline coef predicted_dc(std::int16_t& predictor, std::int32_t diff,
                         std::int16_t q0) {
  std::int16_t pred = static_cast<std::int16_t>(
      static_cast<std::uint16_t>(predictor) + static_cast<std::uint16_t>(diff));
  predictor = pred;
  return static_cast<coef>(pred * q0);
}

// ---- restarts -------------------------------------------------------------
//
// At the start of every MCU (every block of a scan of one component):
//
//   if (restart_due(st)) read_restart(br);  // after the decoder's own
//                                           // hand-back, if it has one
//   count_mcu(st);

// Whether a restart marker comes before this MCU.
inline bool restart_due(const decoder_state& st) {
  return st.restart_interval && st.restarts_left == 0;
}

// Counts the MCU against the interval, in 16 bits: an interval above 32767
// still counts down to 0.
inline void count_mcu(decoder_state& st) {
  if (!st.restart_interval) return;
  st.restarts_left = static_cast<std::int16_t>(
      static_cast<std::uint16_t>(st.restarts_left) - 1u);
}

// Drops the bits held (their whole bytes count as discarded), reads up to
// the next marker and takes the expected RSTn (else the input's resync
// rule decides), then starts the next interval: a new segment for the
// premature-end warning, the DC predictors of the scan's components at 0,
// the countdown full and the next RSTn expected.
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

}  // namespace
