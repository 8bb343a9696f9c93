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

// The window-table decoder keeps its bits left-aligned in 64 bits: the
// oldest valid bit is bit 63, and every bit below the 'held' valid ones is
// zero, so the top window_bits bits always form a table index. It holds
// exactly the bits the 32-bit buffer of bit_reader would hold; only the
// layout differs.
struct bit_window {
  std::uint64_t acc;
  int held;
};

constexpr int window_bits = 10;
constexpr int window_shift = 64 - window_bits;

// For each window_bits-bit pattern, one 32-bit entry:
//   bits 0..3   length of code plus value bits when the entry holds the
//               whole coefficient (or DC difference), else 0
//   bits 4..7   the code length l where the search of decode_symbol stops
//               on the pattern (the first l whose first l bits do not
//               exceed maxcode); 0 if it goes past window_bits; window_bad
//               if the code found there has no symbol
//   bits 8..15  the symbol
//   bits 16..31 the extended value of the symbol's value bits (signed)
using window_table = std::uint32_t[1 << window_bits];
constexpr std::uint32_t window_bad = 15;

struct huffman_module {
  decoder_state* st = nullptr;
  bit_reader bits = {};
  bool end_reported = false;  // "premature end of data segment" given
  // Tables of each scan component, looked up once per scan.
  const huff_table* dc_table[4] = {};
  const huff_table* ac_table[4] = {};
  const std::int16_t* quant[4] = {};
  // The window-table decoder's bits (held in bits.held) and tables; a table
  // shared by several components is built once.
  std::uint64_t window = 0;
  const std::uint32_t* dc_window[4] = {};
  const std::uint32_t* ac_window[4] = {};
  window_table windows[8] = {};
};
huffman_module hm;

// The slow path: refills the buffer to at least 25 bits, or, once the data
// segment has reached a marker, to just n bits with zero bytes; then takes
// n bits (1..15).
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

std::int32_t read_bits(bit_reader& br, int n) {
  decoder_state& st = *hm.st;
  while (br.held < 25) {
    std::int32_t byte = next_refill_byte(st, br.held, n);
    if (byte < 0) break;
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

// DECODE (T.81 Figure F.16), one code bit at a time, from a code of l
// bits already taken.
std::int32_t decode_symbol_from(bit_reader& br, const huff_table& t,
                                std::int32_t code, int l) {
  while (code > t.maxcode[l]) {
    code = (code << 1) | get_bit(br);
    l++;
  }
  return symbol_of_code(t, code, l);
}

std::int32_t decode_symbol(bit_reader& br, const huff_table& t) {
  std::int32_t first = get_bit(br);
  return decode_symbol_from(br, t, first, 1);
}

// A value of s bits (1..15), extended to its signed value.
inline std::int32_t receive_extend(bit_reader& br, int s) {
  std::int32_t r = get_bits(br, s);
  return r < extend_threshold[s] ? r + extend_offset[s] : r;
}

// Fills the table of a Huffman table. dc: symbols are DC categories, whose
// entries hold the difference (none above 15: those go the long way).
void build_window_table(const huff_table& t, bool dc, window_table& table) {
  for (std::uint32_t pattern = 0; pattern < (1u << window_bits); pattern++) {
    std::uint32_t entry = 0;
    for (int l = 1; l <= window_bits; l++) {
      std::int32_t code =
          static_cast<std::int32_t>(pattern >> (window_bits - l));
      if (code > t.maxcode[l]) continue;
      std::int32_t offset = code - t.mincode[l];
      if (offset < 0 || offset >= t.bits[l]) {
        entry = window_bad << 4;
        break;
      }
      std::uint32_t symbol = t.huffval[t.valptr[l] + offset];
      entry = static_cast<std::uint32_t>(l) << 4 | symbol << 8;
      int size = static_cast<int>(symbol & 15);
      if (dc && symbol > 15) break;
      if (l + size > window_bits) break;
      std::int32_t value = 0;
      if (size) {
        value = static_cast<std::int32_t>(pattern >> (window_bits - l - size)) &
                bit_mask[size];
        if (value < extend_threshold[size]) value += extend_offset[size];
      }
      entry |= static_cast<std::uint32_t>(l + size) |
               static_cast<std::uint32_t>(value) << 16;
      break;
    }
    table[pattern] = entry;
  }
}

// read_bits without taking the bits, on the window: the same bytes fetched
// one at a time until at least 25 bits are held, the same marker push-back
// and the same zero bytes once n bits are wanted past a marker.
[[gnu::noinline]] bit_window refill_bytewise(bit_window w, int n) {
  decoder_state& st = *hm.st;
  while (w.held < 25) {
    std::int32_t byte = next_refill_byte(st, w.held, n);
    if (byte < 0) break;
    w.acc |= static_cast<std::uint64_t>(byte) << (56 - w.held);
    w.held += 8;
  }
  return w;
}

// The same refill: when the buffer holds the k bytes the loop would fetch
// and none of them is 0xFF, they go in at once.
inline bit_window refill(bit_window w, int n) {
  decoder_state& st = *hm.st;
  if (st.inbuf_left >= 4) {
    std::uint8_t* p = st.inbuf_next;
    std::uint32_t next4 = static_cast<std::uint32_t>(p[0]) << 24 |
                          static_cast<std::uint32_t>(p[1]) << 16 |
                          static_cast<std::uint32_t>(p[2]) << 8 | p[3];
    int k = (32 - w.held) >> 3;  // bytes to reach 25 bits or more
    // A set high bit marks each 0xFF byte (and, after a 0xFF, possibly a
    // byte of higher order, which only sends the case the long way).
    std::uint32_t inverted = ~next4;
    std::uint32_t ff = (inverted - 0x01010101u) & ~inverted & 0x80808080u;
    if ((ff >> (32 - 8 * k)) == 0) {
      w.acc |= static_cast<std::uint64_t>(next4 >> (32 - 8 * k))
               << (64 - w.held - 8 * k);
      w.held += 8 * k;
      st.inbuf_next = p + k;
      st.inbuf_left -= k;
      return w;
    }
  }
  return refill_bytewise(w, n);
}

inline std::int32_t window_bit(bit_window& w) {
  if (w.held == 0) w = refill(w, 1);
  std::int32_t bit = static_cast<std::int32_t>(w.acc >> 63);
  w.acc <<= 1;
  w.held--;
  return bit;
}

// decode_symbol_from on the window: the search goes on from a code of l
// bits already taken (l = 0: none yet).
[[gnu::noinline]] std::int32_t walk_window(bit_window& w, const huff_table& t,
                                           std::int32_t code, int l) {
  if (l == 0) {
    code = window_bit(w);
    l = 1;
  }
  while (code > t.maxcode[l]) {
    code = (code << 1) | window_bit(w);
    l++;
  }
  return symbol_of_code(t, code, l);
}

// decode_symbol on the window, with the table where it can tell the
// outcome. A code within the bits held is taken at once. When none of the
// held bits' codes match, the search would take them all and refill with
// no bit held: so does this, then looks again at the old bits followed by
// the new ones.
inline std::int32_t decode_window_symbol(bit_window& w, const huff_table& t,
                                         const std::uint32_t* table) {
  std::uint32_t entry = table[w.acc >> window_shift];
  int l = static_cast<int>((entry >> 4) & 15);
  if (static_cast<unsigned>(l - 1) < static_cast<unsigned>(w.held)) {
    if (static_cast<std::uint32_t>(l) == window_bad)
      return walk_window(w, t, 0, 0);
    w.acc <<= l;
    w.held -= l;
    return static_cast<std::int32_t>((entry >> 8) & 255);
  }
  int taken = w.held;
  if (taken >= window_bits || static_cast<std::uint32_t>(l) == window_bad)
    return walk_window(w, t, 0, 0);
  std::int32_t code =
      taken ? static_cast<std::int32_t>(w.acc >> (64 - taken)) : 0;
  w.acc = 0;
  w.held = 0;
  w = refill(w, 1);
  std::uint32_t pattern =
      (static_cast<std::uint32_t>(code) << (window_bits - taken)) |
      static_cast<std::uint32_t>(w.acc >> (window_shift + taken));
  entry = table[pattern];
  l = static_cast<int>((entry >> 4) & 15);
  // No code of 'taken' bits or fewer matches, so l exceeds taken.
  if (l != 0 && static_cast<std::uint32_t>(l) != window_bad &&
      l - taken <= w.held) {
    w.acc <<= l - taken;
    w.held -= l - taken;
    return static_cast<std::int32_t>((entry >> 8) & 255);
  }
  return walk_window(w, t, code, taken);
}

// receive_extend on the window.
inline std::int32_t receive_window(bit_window& w, int s) {
  if (s > w.held) w = refill(w, s);
  std::int32_t r = static_cast<std::int32_t>(w.acc >> (64 - s));
  w.acc <<= s;
  w.held -= s;
  return r < extend_threshold[s] ? r + extend_offset[s] : r;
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

// The window table of a Huffman table, built unless an earlier component
// of the scan uses the same table in the same role. built: the tables so
// far, index 2i for DC and 2i + 1 for AC.
const std::uint32_t* window_of(const huff_table* t, bool dc,
                               const huff_table* (&built)[8]) {
  int slot = dc ? 0 : 1;
  for (; slot < 8 && built[slot]; slot += 2)
    if (built[slot] == t) return hm.windows[slot];
  build_window_table(*t, dc, hm.windows[slot]);
  built[slot] = t;
  return hm.windows[slot];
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
    hm.dc_window[ci] = window_of(dc, true, built);
    hm.ac_window[ci] = window_of(ac, false, built);
    st.dc_predictors[ci] = 0;
  }
  st.restarts_left = static_cast<std::int16_t>(st.restart_interval);
  st.expected_restart = 0;
}

// One MCU, one bit at a time.
void decode_mcu_plain(decoder_state& st, coef_block* blocks[]) {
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
    std::int32_t s = decode_symbol(br, *hm.dc_table[ci]);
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
    for (int k = 1; k < 64;) {
      std::int32_t sym = decode_symbol(br, ac);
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

// One MCU with the window tables. A table entry that holds a whole code and
// its value bits is used when all of them are held: then the plain decoder
// would neither refill nor warn either. Every other case takes the steps
// of the plain decoder on the window.
void decode_mcu_window(decoder_state& st, coef_block* blocks[]) {
  if (st.restart_interval) {
    if (st.restarts_left == 0) {
      handle_restart(st);
      hm.window = 0;
    }
    st.restarts_left = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(st.restarts_left) - 1u);
  }
  std::uint64_t acc = hm.window;
  int held = hm.bits.held;
  for (int b = 0; b < st.mcu_block_total; b++) {
    int ci = st.mcu_block_owner[b];
    const std::int16_t* q = hm.quant[ci];
    coef* block = *blocks[b];

    std::int32_t diff;
    std::uint32_t entry = hm.dc_window[ci][acc >> window_shift];
    unsigned length = entry & 15;
    if (length - 1 < static_cast<unsigned>(held)) {
      acc <<= length;
      held -= static_cast<int>(length);
      diff = static_cast<std::int32_t>(entry) >> 16;
    } else {
      bit_window w = {acc, held};
      std::int32_t s =
          decode_window_symbol(w, *hm.dc_table[ci], hm.dc_window[ci]);
      diff = 0;
      if (s > 15)
        warn(st, "Corrupt JPEG data: bad Huffman code");
      else if (s)
        diff = receive_window(w, s);
      acc = w.acc;
      held = w.held;
    }
    std::int16_t pred = static_cast<std::int16_t>(
        static_cast<std::uint16_t>(st.dc_predictors[ci]) +
        static_cast<std::uint16_t>(diff));
    st.dc_predictors[ci] = pred;
    block[0] = static_cast<coef>(pred * q[0]);

    const huff_table& ac = *hm.ac_table[ci];
    const std::uint32_t* ac_window = hm.ac_window[ci];
    for (int k = 1; k < 64;) {
      entry = ac_window[acc >> window_shift];
      length = entry & 15;
      std::int32_t sym, value;
      if (length - 1 < static_cast<unsigned>(held)) {
        acc <<= length;
        held -= static_cast<int>(length);
        sym = static_cast<std::int32_t>((entry >> 8) & 255);
        value = static_cast<std::int32_t>(entry) >> 16;
      } else {
        bit_window w = {acc, held};
        sym = decode_window_symbol(w, ac, ac_window);
        value = sym & 15 ? receive_window(w, sym & 15) : 0;
        acc = w.acc;
        held = w.held;
      }
      int size = sym & 15;
      int run = sym >> 4;
      if (size) {
        k += run;
        if (k > 63) break;
        block[zigzag_order[k]] = static_cast<coef>(value * q[k]);
        k++;
      } else {
        if (run != 15) break;
        k += 16;
      }
    }
  }
  hm.window = acc;
  hm.bits.held = held;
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
  m.decode_mcu = decode_mcu_window;
  m.term_entropy_decoder = do_nothing;
}

void select_plain_huffman_decoder(decoder_state& st) {
  select_huffman_decoder(st);
  if (!st.arithmetic_coding) st.stage_methods->decode_mcu = decode_mcu_plain;
}
