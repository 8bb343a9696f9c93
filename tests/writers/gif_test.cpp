/*
 * Writes small images through the writer harness as GIF and takes the result apart with parse_gif,
 * comparing header fields, colour table, pixels and the sizes of the data sub-blocks. An image
 * here is one plane of colour indexes or grey levels, with an optional colormap indexed by
 * component and then by entry. The error tests look for fatal_exit and the exact message instead,
 * either by calling the writer's methods one by one or by giving write_image a stream that refuses
 * data. The generators used here have constant seeds, so a failure repeats.
 */
#include <gtest/gtest.h>

#include <random>

#include "tests/support/gif_reader.h"
#include "writer_harness.h"

namespace {

// Every sub-block but the last is full, and none is empty.
void expect_packets_full(const parsed_gif& g) {
  ASSERT_FALSE(g.block_sizes.empty());
  for (std::size_t i = 0; i + 1 < g.block_sizes.size(); i++)
    EXPECT_EQ(g.block_sizes[i], 255) << "sub-block " << i;
  EXPECT_GT(g.block_sizes.back(), 0);
}

writer_image indexed_image(int width, int height, int colors) {
  writer_image img;
  img.width = width;
  img.height = height;
  img.colorspace = colorspace_rgb;
  img.planes = {make_plane(width, height, colors, 1)};
  img.colormap = make_colormap(colors, 3);
  return img;
}

struct header_case {
  int colors;
  // The packed GIF screen byte: 0x80 for a global colour table, B - 1 in bits 4 to 6 and again in
  // bits 0 to 2. With 27 colours B is 5, so 0x80 | 4 << 4 | 4 = 0xC4.
  int flags;
  int code_size;
  const char* note;
};

const header_case header_cases[] = {
    {256, 0xF7, 8, "B = 8, first width 9"},
    {240, 0xF7, 8, "B = 8, entries 240..255 black"},
    {27, 0xC4, 5, "B = 5, 32 entries"},
    {2, 0x80, 2, "B = 1, but the code size is at least 2"},
};

TEST(GifWriter, HeaderAndColourTable) {
  for (const header_case& c : header_cases) {
    SCOPED_TRACE(c.note);
    writer_image img = indexed_image(37, 11, c.colors);
    parsed_gif g = parse_gif(write_image(select_gif_writer, img));
    EXPECT_EQ(g.signature, "GIF87a");
    EXPECT_EQ(g.screen_width, 37);
    EXPECT_EQ(g.screen_height, 11);
    EXPECT_EQ(g.flags, c.flags);
    EXPECT_EQ(g.left, 0);
    EXPECT_EQ(g.top, 0);
    EXPECT_EQ(g.width, 37);
    EXPECT_EQ(g.height, 11);
    EXPECT_EQ(g.image_flags, 0);
    EXPECT_EQ(g.code_size, c.code_size);
    int entries = static_cast<int>(g.color_table.size() / 3);
    // 0xC4 gives 1 << (4 + 1) = 32 entries for 27 colours; the five left over must be black.
    ASSERT_EQ(entries, 1 << ((c.flags & 7) + 1));
    for (int i = 0; i < entries; i++)
      for (int k = 0; k < 3; k++)
        ASSERT_EQ(g.color_table[static_cast<std::size_t>(3 * i + k)],
                  i < c.colors ? img.colormap[k][i] : 0)
            << "entry " << i << " component " << k;
    EXPECT_TRUE(g.trailer_ok);
    EXPECT_TRUE(g.decode_ok);
    EXPECT_EQ(g.pixels, img.planes[0]);
    expect_packets_full(g);
  }
}

TEST(GifWriter, SmallestImageBytes) {
  // 2 colours, one pixel 1: clear 4, code 1, end 5 at width 3, LSB first:
  // 100 | 001 << 3 | 101 << 6 = 0x14C.
  writer_image img = indexed_image(1, 1, 2);
  img.planes = {{1}};
  bytes out = write_image(select_gif_writer, img);
  // Image separator, then left 0, top 0, width 1 and height 1 as little-endian 16-bit values,
  // flags 0, code size 2, a sub-block of 2 bytes with 0x14C low byte first, the empty terminator
  // block and the trailer.
  const bytes tail = {0x2C, 0,    0,    0,    0,    1,    0,    1,
                      0,    0x00, 0x02, 0x02, 0x4C, 0x01, 0x00, 0x3B};
  // 13 bytes of signature and screen descriptor plus two RGB entries. The assertion stops the test
  // before the iterator below could step back past the start.
  ASSERT_EQ(out.size(), 13 + 6 + tail.size());
  EXPECT_EQ(bytes(out.end() - static_cast<long>(tail.size()), out.end()), tail);
}

TEST(GifWriter, GrayscaleTables) {
  writer_image img;
  img.width = 300;
  img.height = 7;
  img.colorspace = colorspace_grayscale;
  img.planes = {make_plane(300, 7, 256, 0)};
  // Without quantization: a 256-level grey ramp, grey levels unchanged.
  parsed_gif g = parse_gif(write_image(select_gif_writer, img));
  EXPECT_EQ(g.flags, 0xF7);
  for (int i = 0; i < 256; i++)
    for (int k = 0; k < 3; k++)
      ASSERT_EQ(g.color_table[static_cast<std::size_t>(3 * i + k)], i);
  EXPECT_EQ(g.pixels, img.planes[0]);
  EXPECT_TRUE(g.decode_ok);

  // Quantized grey: the colormap's one row as red, green and blue.
  img.planes = {make_plane(300, 7, 5, 0)};
  // Five levels need 3 bits, so the table has 8 entries and the flags are 0x80 | 2 << 4 | 2 =
  // 0xA2; the last three entries are black.
  img.colormap = {{0, 64, 128, 191, 255}};
  g = parse_gif(write_image(select_gif_writer, img));
  EXPECT_EQ(g.flags, 0xA2);
  const bytes table = {0,   0,   0,   64, 64, 64, 128, 128, 128, 191, 191, 191,
                       255, 255, 255, 0,  0,  0,  0,   0,   0,   0,   0,   0};
  EXPECT_EQ(g.color_table, table);
  EXPECT_EQ(g.pixels, img.planes[0]);
}

TEST(GifWriter, LzwRoundTripThroughTableResets) {
  std::mt19937 rng(12345);
  struct round_trip {
    int colors;
    int width, height;
    int max_run;  // 1: independent random values; else random runs
    const char* note;
  } cases[] = {
      {256, 200, 120, 1, "random bytes: the table fills many times"},
      {2, 509, 301, 1, "random bits, S = 2"},
      {240, 640, 200, 30, "runs: long strings"},
      {27, 250, 250, 12, "runs, B = 5"},
  };
  for (const round_trip& c : cases) {
    SCOPED_TRACE(c.note);
    writer_image img = indexed_image(c.width, c.height, c.colors);
    for (std::size_t i = 0; i < img.planes[0].size();) {
      auto v = static_cast<std::uint8_t>(rng() % unsigned(c.colors));
      std::size_t run = 1 + rng() % unsigned(c.max_run);
      for (; run > 0 && i < img.planes[0].size(); run--) img.planes[0][i++] = v;
    }
    img.rows_per_call = 16;
    parsed_gif g = parse_gif(write_image(select_gif_writer, img));
    EXPECT_TRUE(g.decode_ok);
    EXPECT_TRUE(g.trailer_ok);
    EXPECT_EQ(g.pixels, img.planes[0]);
    // 12 bits is the widest LZW code in GIF, so reaching it and clearing at least once at a full
    // table shows that the image is large enough to exercise a reset.
    EXPECT_EQ(g.max_width, 12);
    EXPECT_GE(g.clears_at_full, 1);
    expect_packets_full(g);
  }
}

TEST(GifWriter, DataEndingOnPacketBoundary) {
  // Grow random data until the compressed data fills whole packets; then
  // the terminator must follow the last full sub-block directly.
  std::mt19937 rng(7);
  bytes values(4000);
  for (auto& v : values) v = static_cast<std::uint8_t>(rng());
  bool found = false;
  // Each image is a longer prefix of the same values. A further pixel adds about one code of 9 to
  // 12 bits, so the byte count can step over a multiple of 255, and the search then goes on to the
  // next.
  for (int len = 300; len < 4000 && !found; len++) {
    writer_image img;
    img.width = len;
    img.height = 1;
    img.colorspace = colorspace_rgb;
    img.planes = {bytes(values.begin(), values.begin() + len)};
    img.colormap = make_colormap(256, 3);
    bytes out = write_image(select_gif_writer, img);
    parsed_gif g = parse_gif(out);
    if (g.data.size() % 255 != 0) continue;
    found = true;
    EXPECT_EQ(g.block_sizes.back(), 255);
    EXPECT_TRUE(g.trailer_ok);
    EXPECT_TRUE(g.decode_ok);
    EXPECT_EQ(g.pixels, img.planes[0]);
    expect_packets_full(g);
  }
  // Without this the test would pass with nothing checked if no length hit a boundary.
  EXPECT_TRUE(found);
}

TEST(GifWriter, Errors) {
  struct error_case {
    int colorspace;
    int components;  // output_components
    int colors;      // handed over; 0: grey without colormap
    const char* message;
  } cases[] = {
      {colorspace_ycbcr, 1, 256, "GIF output must be grayscale or RGB"},
      {colorspace_four_component, 1, 256,
       "GIF output must be grayscale or RGB"},
      {colorspace_grayscale, 3, 0, "GIF output got confused"},
      {colorspace_rgb, 1, 257, "GIF can only handle 256 colors"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.message);
    message_capture capture;
    std::FILE* f = std::tmpfile();
    test_records rec(nullptr, f);
    rec.st.image_width = 4;
    rec.st.image_height = 4;
    rec.st.output_colorspace = c.colorspace;
    rec.st.output_components = static_cast<std::int16_t>(c.components);
    std::vector<bytes> map = make_colormap(c.colors ? c.colors : 1, 3);
    sample_row rows[3] = {map[0].data(), map[1].data(), map[2].data()};
    // The test does not pin down which of the three calls throws, only the message.
    EXPECT_THROW(
        {
          select_gif_writer(rec.st);
          rec.methods.init_output(rec.st);
          rec.methods.receive_colormap(rec.st, c.colors, rows);
        },
        fatal_exit);
    EXPECT_EQ(capture.text(), std::string(c.message) + "\n");
    std::fclose(f);
  }
}

TEST(GifWriter, WriteErrors) {
  // Buffered: found by the final check; unbuffered: by the header write.
  for (bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "buffered" : "unbuffered");
    // A Linux device on which each write fails for lack of space.
    std::FILE* f = std::fopen("/dev/full", "wb");
    if (!f) GTEST_SKIP() << "/dev/full is not available";
    if (!buffered) std::setvbuf(f, nullptr, _IONBF, 0);
    message_capture capture;
    // The small image comes to 13 + 768 bytes of header and table plus a few for the data, little
    // enough to wait in the usual stdio buffer until it is flushed.
    writer_image img = indexed_image(buffered ? 3 : 3000, 2, 256);
    EXPECT_THROW(write_image(select_gif_writer, img, f), fatal_exit);
    EXPECT_EQ(capture.text(), "Output file write error\n");
    std::fclose(f);
  }
}

}  // namespace
