// GIF writer: one GIF87a image with a global colour table, LZW-compressed
// pixel data in 255-byte sub-blocks, terminator and trailer. Colour output
// arrives as colour indexes from a quantizer; grayscale output without
// quantization is written against a 256-level grey table. Writes only to
// dest_file, through checked writes (writers/output.h). State: the LZW
// compressor (writers/lzw.h) and its string table, reset by init_output and
// kept across write_pixel_rows; init_output takes the plain compressor at
// the plain kernel level (decoder/vector.h), the fast one above it.
// Installs init_output, receive_colormap, write_pixel_rows, term_output
// and index_compressor.

#include <cstdint>

#include "decoder/errors.h"
#include "decoder/selectors.h"
#include "decoder/vector.h"
#include "writers/lzw.h"
#include "writers/output.h"

namespace {

struct gif_writer {
  decoder_state* st;
  bool plain_lzw;            // the plain twin compresses this image
  std::uint32_t* lzw_table;  // the string table, zeroed once per image
  bool started;              // the header is out, the compressor running
  bool handed_over;          // a quantizer compresses every row itself
  lzw_compressor lzw;
  lzw_plain_compressor lzw_plain;
};
gif_writer g;

void write_lzw_blocks(void* context, const std::uint8_t* blocks,
                      std::size_t size) {
  write_block(*static_cast<decoder_state*>(context), blocks, size);
}

void start_compressor(decoder_state& st, int initial_bits) {
  g.started = true;
  if (g.plain_lzw)
    lzw_start_plain(g.lzw_plain, initial_bits, write_lzw_blocks, &st);
  else
    lzw_start(g.lzw, g.lzw_table, initial_bits, write_lzw_blocks, &st);
}

std::uint8_t* put_word(std::uint8_t* out, int value) {
  *out++ = static_cast<std::uint8_t>(value & 0xFF);
  *out++ = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  return out;
}

// Header, colour table and image descriptor for num_colors colours, in one
// write; a null colormap means a grey ramp. Then starts the compressor.
void write_header(decoder_state& st, int num_colors, sample_array colormap) {
  if (num_colors > 256) fail(st, "GIF can only handle 256 colors");
  int bits_per_pixel = 1;
  while ((1 << bits_per_pixel) < num_colors) bits_per_pixel++;
  int code_size = bits_per_pixel < 2 ? 2 : bits_per_pixel;
  int table_size = 1 << bits_per_pixel;

  std::uint8_t header[13 + 3 * 256 + 11];
  std::uint8_t* out = header;
  for (const char* p = "GIF87a"; *p; p++)
    *out++ = static_cast<std::uint8_t>(*p);
  out = put_word(out, st.image_width);
  out = put_word(out, st.image_height);
  *out++ = static_cast<std::uint8_t>(0x80 | ((bits_per_pixel - 1) << 4) |
                                     (bits_per_pixel - 1));
  *out++ = 0;  // background colour index
  *out++ = 0;  // pixel aspect ratio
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
    *out++ = static_cast<std::uint8_t>(red);
    *out++ = static_cast<std::uint8_t>(green);
    *out++ = static_cast<std::uint8_t>(blue);
  }
  *out++ = 0x2C;           // image separator
  out = put_word(out, 0);  // left
  out = put_word(out, 0);  // top
  out = put_word(out, st.image_width);
  out = put_word(out, st.image_height);
  *out++ = 0x00;  // no local colour table, not interlaced
  *out++ = static_cast<std::uint8_t>(code_size);
  write_block(st, header, static_cast<std::size_t>(out - header));
  start_compressor(st, code_size + 1);
}

void gif_init_output(decoder_state& st) {
  g = {};
  g.st = &st;
  // The fast compressor, measured against the plain one (doc/HACKING.md,
  // "Measured gains"): 1.5 to 1.75 times as fast; it saved 11 to 15 % of
  // GIF and 19 to 24 % of -q 256 -1 before its step took tags.
  g.plain_lzw = image_kernel_level() == kernel_level::plain;
  if (st.output_components != 1) fail(st, "GIF output got confused");
  if (!g.plain_lzw) {
    const std::size_t size = sizeof(std::uint32_t) * lzw_table_slots;
    g.lzw_table = static_cast<std::uint32_t*>(st.sys_methods->alloc_bulk(size));
    zero_fill(g.lzw_table, size);
  }
  if (!st.do_quantize) write_header(st, 256, nullptr);
}

void gif_receive_colormap(decoder_state& st, int num_colors,
                          sample_array colormap) {
  write_header(st, num_colors, colormap);
}

void gif_write_pixel_rows(decoder_state& st, int num_rows, sample_image rows) {
  // Master control hands over the colormap before the first row; a row
  // without a header before it would make no GIF file.
  if (!g.started) fail(st, "GIF output got confused");
  if (g.handed_over) return;  // the rows are in the compressor already
  const std::size_t width = static_cast<std::size_t>(st.image_width);
  for (int row = 0; row < num_rows; row++) {
    if (g.plain_lzw)
      lzw_compress_plain(g.lzw_plain, rows[0][row], width);
    else
      lzw_compress(g.lzw, rows[0][row], width);
  }
}

// The running compressor, once the header is out; the plain compressor
// has no shared step. From then on the holder compresses every row and
// write_pixel_rows takes none.
lzw_compressor* gif_index_compressor(decoder_state&) {
  if (g.plain_lzw || !g.started) return nullptr;
  g.handed_over = true;
  return &g.lzw;
}

void gif_term_output(decoder_state& st) {
  if (!g.started) fail(st, "GIF output got confused");
  if (g.plain_lzw)
    lzw_finish_plain(g.lzw_plain);
  else
    lzw_finish(g.lzw);
  static const std::uint8_t trailer[2] = {0x00, 0x3B};  // terminator, trailer
  write_block(st, trailer, sizeof trailer);
  finish_output_file(st);
}

}  // namespace

void select_gif_writer(decoder_state& st) {
  decoder_methods& m = *st.stage_methods;
  m.init_output = gif_init_output;
  m.receive_colormap = gif_receive_colormap;
  m.write_pixel_rows = gif_write_pixel_rows;
  m.term_output = gif_term_output;
  m.index_compressor = gif_index_compressor;
  if (st.output_colorspace != colorspace_grayscale &&
      st.output_colorspace != colorspace_rgb)
    fail(st, "GIF output must be grayscale or RGB");
  if (st.output_colorspace == colorspace_rgb) {
    st.do_quantize = 1;
    if (st.desired_colors > 256) st.desired_colors = 256;
  }
}
