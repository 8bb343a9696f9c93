// Huffman decoder: bit buffer, symbol decoding, dequantization, restarts.

#include "input/huffman.h"

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "input/marker_reader.h"
#include "input/source.h"

namespace {

// bit_mask[n] = 2^n - 1.
constexpr std::int32_t bit_mask[16] = {0,    1,    3,     7,    15,   31,
                                       63,   127,  255,   511,  1023, 2047,
                                       4095, 8191, 16383, 32767};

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

// The bit buffer: the oldest valid bit is bit held - 1; new bytes enter at
// the bottom. Unsigned, so shifting consumed bits out of the top is
// defined; 'held' is at most 32.
struct bit_reader {
  std::uint32_t buffer;
  int held;
};

// For each 8-bit pattern, the length (1..8) and symbol of the code it
// begins with; length 0 where no code of 8 bits or fewer matches; length
// 9 where a matching code has no symbol (left to decode_symbol).
struct lookahead_table {
  std::uint8_t length[256];
  std::uint8_t symbol[256];
};

struct huffman_module {
  decoder_state* st = nullptr;
  bit_reader bits = {};
  bool end_reported = false;  // "premature end of data segment" given
  // Tables of each scan component, looked up once per scan.
  const huff_table* dc_table[4] = {};
  const huff_table* ac_table[4] = {};
  const std::int16_t* quant[4] = {};
  lookahead_table dc_look[4] = {};
  lookahead_table ac_look[4] = {};
};
huffman_module hm;

// The slow path: refills the buffer to at least 25 bits, or, once the data
// segment has reached a marker, to just n bits with zero bytes; then takes
// n bits (1..15).
std::int32_t read_bits(bit_reader& br, int n) {
  decoder_state& st = *hm.st;
  while (br.held < 25) {
    std::int32_t byte = fetch_byte(st);
    if (byte == 0xFF) {
      std::int32_t next = fetch_byte(st);
      if (next != 0) {
        // A marker: leave it for handle_restart or the marker reader; every
        // later refill meets it again.
        push_back_marker(st, next);
        if (br.held >= n) break;
        if (!hm.end_reported) {
          warn(st, "Corrupt JPEG data: premature end of data segment");
          hm.end_reported = true;
        }
        byte = 0;
      }
    }
    br.buffer = (br.buffer << 8) | static_cast<std::uint32_t>(byte);
    br.held += 8;
  }
  br.held -= n;
  return static_cast<std::int32_t>(br.buffer >> br.held) & bit_mask[n];
}

// The fast path of read_bits.
inline std::int32_t get_bits(bit_reader& br, int n) {
  if (n > br.held) return read_bits(br, n);
  br.held -= n;
  return static_cast<std::int32_t>(br.buffer >> br.held) & bit_mask[n];
}

inline std::int32_t get_bit(bit_reader& br) {
  if (br.held == 0) return read_bits(br, 1);
  br.held--;
  return static_cast<std::int32_t>(br.buffer >> br.held) & 1;
}

// DECODE (T.81 Figure F.16), one code bit at a time, from a code of l
// bits already taken.
std::int32_t decode_symbol_from(bit_reader& br, const huff_table& t,
                                std::int32_t code, int l) {
  while (code > t.maxcode[l]) {
    code = (code << 1) | get_bit(br);
    l++;
  }
  // l stops at 17 at the latest: maxcode[17] exceeds every 17-bit code.
  if (l <= 16) {
    // For any counts, a code that matches lies within its length's
    // symbols; the test keeps that local rather than proved.
    std::int32_t offset = code - t.mincode[l];
    if (offset >= 0 && offset < t.bits[l])
      return t.huffval[t.valptr[l] + offset];
  }
  warn(*hm.st, "Corrupt JPEG data: bad Huffman code");
  return 0;
}

std::int32_t decode_symbol(bit_reader& br, const huff_table& t) {
  std::int32_t first = get_bit(br);
  return decode_symbol_from(br, t, first, 1);
}

// Fewer than 8 bits held. A code that ends within them is decoded from the
// table; otherwise the search takes them all and needs another bit, which
// is where it refills the buffer.
std::int32_t decode_symbol_straddling(bit_reader& br, const huff_table& t,
                                      const lookahead_table& la) {
  int held = br.held;
  unsigned pattern = (br.buffer << (8 - held)) & 0xFF;
  int length = la.length[pattern];
  if (length >= 1 && length <= held) {
    br.held = held - length;
    return la.symbol[pattern];
  }
  if (length == 9) return decode_symbol(br, t);
  // No code of held bits or fewer: the search takes them all, then one
  // more bit with the refill.
  std::int32_t code = static_cast<std::int32_t>(br.buffer) & bit_mask[held];
  br.held = 0;
  code = (code << 1) | read_bits(br, 1);
  int l = held + 1;
  int rest = 8 - l;
  if (rest > 0 && br.held >= rest) {
    // The search goes on from a full 8-bit pattern; no code shorter than
    // l bits can match it.
    unsigned next = (br.buffer >> (br.held - rest)) & bit_mask[rest];
    unsigned p = (static_cast<unsigned>(code) << rest) | next;
    int length = la.length[p];
    if (length >= l && length <= 8) {
      br.held -= length - l;
      return la.symbol[p];
    }
    if (length == 0) {
      br.held -= rest;
      return decode_symbol_from(br, t, static_cast<std::int32_t>(p), 8);
    }
  }
  return decode_symbol_from(br, t, code, l);
}

// The same decode with an 8-bit look-ahead table. It looks only at bits
// already in the buffer and refills exactly where the bit-at-a-time search
// would, so bytes are fetched, zero bits supplied and warnings given at the
// same points as by decode_symbol.
inline std::int32_t decode_symbol_fast(bit_reader& br, const huff_table& t,
                                       const lookahead_table& la) {
  int held = br.held;
  if (held < 8) return decode_symbol_straddling(br, t, la);
  unsigned pattern = (br.buffer >> (held - 8)) & 0xFF;
  int length = la.length[pattern];
  if (length >= 1 && length <= 8) {
    br.held = held - length;
    return la.symbol[pattern];
  }
  if (length == 0) {
    // Longer than 8 bits: the search goes on from the ninth bit.
    br.held = held - 8;
    return decode_symbol_from(br, t, static_cast<std::int32_t>(pattern), 8);
  }
  return decode_symbol(br, t);  // a code without a symbol
}

// A value of s bits (1..15), extended to its signed value.
inline std::int32_t receive_extend(bit_reader& br, int s) {
  std::int32_t r = get_bits(br, s);
  return r < extend_threshold[s] ? r + extend_offset[s] : r;
}

void build_lookahead(const huff_table& t, lookahead_table& la) {
  for (int pattern = 0; pattern < 256; pattern++) {
    la.length[pattern] = 0;
    la.symbol[pattern] = 0;
    for (int l = 1; l <= 8; l++) {
      std::int32_t code = pattern >> (8 - l);
      if (code > t.maxcode[l]) continue;
      std::int32_t offset = code - t.mincode[l];
      if (offset >= 0 && offset < t.bits[l]) {
        la.length[pattern] = static_cast<std::uint8_t>(l);
        la.symbol[pattern] = t.huffval[t.valptr[l] + offset];
      } else {
        la.length[pattern] = 9;
      }
      break;
    }
  }
}

void handle_restart(decoder_state& st) {
  std::int32_t whole_bytes = hm.bits.held / 8;
  hm.bits.held = 0;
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

void init_entropy_decoder(decoder_state& st) {
  hm = {};
  hm.st = &st;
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
    build_lookahead(*dc, hm.dc_look[ci]);
    build_lookahead(*ac, hm.ac_look[ci]);
    st.dc_predictors[ci] = 0;
  }
  st.restarts_left = static_cast<std::int16_t>(st.restart_interval);
  st.expected_restart = 0;
}

// One MCU; with_lookahead picks the symbol decoder.
template <bool with_lookahead>
void decode_mcu(decoder_state& st, coef_block* blocks[]) {
  if (st.restart_interval) {
    if (st.restarts_left == 0) handle_restart(st);
    // 16-bit count: an interval above 32767 still counts down to 0.
    st.restarts_left = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(st.restarts_left) - 1u);
  }
  bit_reader br = hm.bits;
  for (int b = 0; b < st.mcu_block_total; b++) {
    int ci = st.mcu_block_owner[b];
    const std::int16_t* q = hm.quant[ci];
    coef* block = *blocks[b];

    std::int32_t diff = 0;
    std::int32_t s = with_lookahead ? decode_symbol_fast(br, *hm.dc_table[ci],
                                                         hm.dc_look[ci])
                                    : decode_symbol(br, *hm.dc_table[ci]);
    if (s > 15) {
      // Only a corrupt table holds such a category: no bits are read.
      warn(st, "Corrupt JPEG data: bad Huffman code");
    } else if (s) {
      diff = receive_extend(br, s);
    }
    // The predictor wraps in 16 bits; products are stored in 16 bits.
    std::int16_t pred = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(st.dc_predictors[ci]) +
        static_cast<std::uint16_t>(diff));
    st.dc_predictors[ci] = pred;
    block[0] = static_cast<coef>(pred * q[0]);

    const huff_table& ac = *hm.ac_table[ci];
    const lookahead_table& ac_look = hm.ac_look[ci];
    for (int k = 1; k < 64;) {
      std::int32_t sym = with_lookahead ? decode_symbol_fast(br, ac, ac_look)
                                        : decode_symbol(br, ac);
      int size = sym & 15;
      int run = sym >> 4;
      if (size) {
        k += run;
        std::int32_t value = receive_extend(br, size);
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
  hm.bits = br;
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

void select_huffman_decoder(decoder_state& st) {
  if (st.arithmetic_coding) return;
  decoder_methods& m = *st.stage_methods;
  m.init_entropy_decoder = init_entropy_decoder;
  m.decode_mcu = decode_mcu<true>;
  m.term_entropy_decoder = do_nothing;
}

void select_plain_huffman_decoder(decoder_state& st) {
  select_huffman_decoder(st);
  if (!st.arithmetic_coding) st.stage_methods->decode_mcu = decode_mcu<false>;
}
