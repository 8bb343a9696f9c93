// GIF writer: one GIF87a image with a global colour table, LZW-compressed
// pixel data in 255-byte sub-blocks, terminator and trailer. Colour output
// arrives as colour indexes from a quantizer; grayscale output without
// quantization is written against a 256-level grey table. Writes only to
// dest_file. State: the string table, the code and bit accumulator and the
// packet buffer, reset by init_output and kept across write_pixel_rows.
// Installs init_output, receive_colormap, write_pixel_rows, term_output.

#include <cstdint>
#include <cstdio>

#include "decoder/errors.h"
#include "decoder/selectors.h"

namespace {

constexpr int hash_size = 5003;  // a prime above the 4096 codes
constexpr int max_code_bits = 12;
constexpr int code_limit = 1 << max_code_bits;  // 4096

// The compressor's registers; copied into a local while a row group is
// compressed and stored back once.
struct lzw_registers {
  int code_bits;       // width of the next code, 3..12
  int largest_code;    // 2^code_bits - 1, or 4096 at width 12
  int next_code;       // next free code, at most 4096
  int waiting_code;    // longest string matched so far
  bool first_byte;     // no byte compressed since the start
  std::uint32_t bits;  // accumulator; new codes go above the bits held
  int bit_count;       // bits held in the accumulator
  int packet_bytes;    // data bytes in the packet, 0..255
};

struct gif_writer {
  decoder_state* st;
  std::int16_t* hash_code;    // 0 marks an empty slot
  std::int16_t* hash_prefix;  // valid where hash_code is non-zero
  std::uint8_t* hash_suffix;  // valid where hash_code is non-zero
  int initial_bits;
  int clear_code;
  int end_code;
  lzw_registers reg;
  std::uint8_t packet[256];  // byte 0: count, bytes 1..255: data
};
gif_writer g;

// Writes the packet as one sub-block when it holds data; empties it.
void flush_packet(int count) {
  if (count == 0) return;
  g.packet[0] = static_cast<std::uint8_t>(count);
  std::size_t want = static_cast<std::size_t>(count) + 1;
  if (std::fwrite(g.packet, 1, want, g.st->dest_file) != want)
    fail(*g.st, "Output file write error");
}

// Appends one code at the current width, LSB first; raises the width
// once the next free code no longer fits.
[[gnu::always_inline]] inline void put_code(lzw_registers& r, int code) {
  r.bits |= static_cast<std::uint32_t>(code) << r.bit_count;
  r.bit_count += r.code_bits;
  while (r.bit_count >= 8) {
    g.packet[++r.packet_bytes] = static_cast<std::uint8_t>(r.bits);
    if (r.packet_bytes == 255) {
      flush_packet(255);
      r.packet_bytes = 0;
    }
    r.bits >>= 8;
    r.bit_count -= 8;
  }
  if (r.next_code > r.largest_code) {
    r.code_bits++;
    r.largest_code =
        r.code_bits == max_code_bits ? code_limit : (1 << r.code_bits) - 1;
  }
}

void clear_hash_codes() {
  zero_fill(g.hash_code, sizeof(std::int16_t) * hash_size);
}

void start_compressor(int initial_bits) {
  g.initial_bits = initial_bits;
  g.clear_code = 1 << (initial_bits - 1);
  g.end_code = g.clear_code + 1;
  lzw_registers& r = g.reg;
  r.code_bits = initial_bits;
  r.largest_code = (1 << initial_bits) - 1;
  r.next_code = g.clear_code + 2;
  r.waiting_code = 0;
  r.first_byte = true;
  r.bits = 0;
  r.bit_count = 0;
  r.packet_bytes = 0;
  clear_hash_codes();
  put_code(r, g.clear_code);
}

void put_word(std::FILE* f, int value) {
  std::putc(value & 0xFF, f);
  std::putc((value >> 8) & 0xFF, f);
}

// Header, colour table and image descriptor for num_colors colours; a null
// colormap means a grey ramp. Then starts the compressor.
void write_header(decoder_state& st, int num_colors, sample_array colormap) {
  if (num_colors > 256) fail(st, "GIF can only handle 256 colors");
  int bits_per_pixel = 1;
  while ((1 << bits_per_pixel) < num_colors) bits_per_pixel++;
  int code_size = bits_per_pixel < 2 ? 2 : bits_per_pixel;
  int table_size = 1 << bits_per_pixel;

  std::FILE* f = st.dest_file;
  for (const char* p = "GIF87a"; *p; p++) std::putc(*p, f);
  put_word(f, st.image_width);
  put_word(f, st.image_height);
  std::putc(0x80 | ((bits_per_pixel - 1) << 4) | (bits_per_pixel - 1), f);
  std::putc(0, f);  // background colour index
  std::putc(0, f);  // pixel aspect ratio
  for (int i = 0; i < table_size; i++) {
    int red = 0, green = 0, blue = 0;
    if (i < num_colors) {
      if (colormap == nullptr) {
        red = green = blue =
            ((num_colors - 1) / 2 + 255 * i) / (num_colors - 1);
      } else if (st.output_colorspace == colorspace_rgb) {
        red = colormap[0][i];
        green = colormap[1][i];
        blue = colormap[2][i];
      } else {
        red = green = blue = colormap[0][i];
      }
    }
    std::putc(red, f);
    std::putc(green, f);
    std::putc(blue, f);
  }
  std::putc(0x2C, f);  // image separator
  put_word(f, 0);      // left
  put_word(f, 0);      // top
  put_word(f, st.image_width);
  put_word(f, st.image_height);
  std::putc(0x00, f);  // no local colour table, not interlaced
  std::putc(code_size, f);
  start_compressor(code_size + 1);
}

void gif_init_output(decoder_state& st) {
  g = {};
  g.st = &st;
  if (st.output_components != 1) fail(st, "GIF output got confused");
  system_methods& sys = *st.sys_methods;
  g.hash_code = static_cast<std::int16_t*>(
      sys.alloc_bulk(sizeof(std::int16_t) * hash_size));
  g.hash_prefix = static_cast<std::int16_t*>(
      sys.alloc_bulk(sizeof(std::int16_t) * hash_size));
  g.hash_suffix = static_cast<std::uint8_t*>(sys.alloc_bulk(hash_size));
  if (!st.do_quantize) write_header(st, 256, nullptr);
}

void gif_receive_colormap(decoder_state& st, int num_colors,
                          sample_array colormap) {
  write_header(st, num_colors, colormap);
}

void gif_write_pixel_rows(decoder_state& st, int num_rows, sample_image rows) {
  std::int16_t* __restrict codes = g.hash_code;
  std::int16_t* __restrict prefixes = g.hash_prefix;
  std::uint8_t* __restrict suffixes = g.hash_suffix;
  const int clear_code = g.clear_code;
  const std::int32_t width = st.image_width;
  lzw_registers r = g.reg;
  for (int row = 0; row < num_rows; row++) {
    const sample* __restrict in = rows[0][row];
    const sample* const end = in + width;
    if (r.first_byte && in < end) {
      r.waiting_code = *in++;
      r.first_byte = false;
    }
    while (in < end) {
      const int x = *in++;
      const int waiting = r.waiting_code;
      int i = (x << 4) + waiting;
      if (i >= hash_size) i -= hash_size;
      if (codes[i] != 0) {
        if (prefixes[i] == waiting && suffixes[i] == x) {
          r.waiting_code = codes[i];
          continue;
        }
        // Probe; 5003 is prime, so the walk reaches every slot and the
        // table, never full, always has an empty one.
        const int step = i == 0 ? 1 : hash_size - i;
        bool found = false;
        for (;;) {
          i -= step;
          if (i < 0) i += hash_size;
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
      put_code(r, waiting);
      if (r.next_code < code_limit) {
        codes[i] = static_cast<std::int16_t>(r.next_code++);
        prefixes[i] = static_cast<std::int16_t>(waiting);
        suffixes[i] = static_cast<std::uint8_t>(x);
      } else {
        clear_hash_codes();
        r.next_code = clear_code + 2;
        put_code(r, clear_code);  // at width 12
        r.code_bits = g.initial_bits;
        r.largest_code = (1 << g.initial_bits) - 1;
      }
      r.waiting_code = x;
    }
  }
  g.reg = r;
}

void gif_term_output(decoder_state& st) {
  lzw_registers& r = g.reg;
  if (!r.first_byte) put_code(r, r.waiting_code);
  put_code(r, g.end_code);
  if (r.bit_count > 0) {
    g.packet[++r.packet_bytes] = static_cast<std::uint8_t>(r.bits);
    if (r.packet_bytes == 255) {
      flush_packet(255);
      r.packet_bytes = 0;
    }
  }
  flush_packet(r.packet_bytes);
  r.packet_bytes = 0;
  std::FILE* f = st.dest_file;
  std::putc(0x00, f);  // block terminator
  std::putc(0x3B, f);  // trailer
  std::fflush(f);
  if (std::ferror(f)) fail(st, "Output file write error");
}

}  // namespace

void select_gif_writer(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  m.init_output = gif_init_output;
  m.receive_colormap = gif_receive_colormap;
  m.write_pixel_rows = gif_write_pixel_rows;
  m.term_output = gif_term_output;
  if (st.output_colorspace != colorspace_grayscale &&
      st.output_colorspace != colorspace_rgb)
    fail(st, "GIF output must be grayscale or RGB");
  if (st.output_colorspace == colorspace_rgb) {
    st.do_quantize = 1;
    if (st.desired_colors > 256) st.desired_colors = 256;
  }
}
