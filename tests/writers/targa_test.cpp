/*
 * Checks the Targa writer's 18-byte header, its optional colour map and its pixel data for
 * true-colour, colour-mapped and grey images, then the message of each fatal error. Images go
 * through write_image, and a non-empty colormap in the writer_image is what makes the output
 * quantized. Colours are expected in blue, green, red order, both in pixels and in the map.
 */
#include <gtest/gtest.h>

#include "writer_harness.h"

namespace {

// Stops at the end of b, so output that is too short fails the comparison instead of reading past
// the vector.
bytes head(const bytes& b, std::size_t n) {
  return bytes(b.begin(),
               b.begin() + static_cast<long>(n < b.size() ? n : b.size()));
}

writer_image rgb_image(int width, int height) {
  writer_image img;
  img.width = width;
  img.height = height;
  img.colorspace = colorspace_rgb;
  // The seeds keep the three samples of a pixel distinct, so swapped channels cannot go unnoticed:
  // the first pixel is 0, 50, 100 and must be stored as 100, 50, 0.
  img.planes = {make_plane(width, height, 256, 0),
                make_plane(width, height, 256, 50),
                make_plane(width, height, 256, 100)};
  img.rows_per_call = 16;
  return img;
}

TEST(TargaWriter, TrueColour) {
  writer_image img = rgb_image(300, 200);
  bytes out = write_image(select_targa_writer, img);
  // Sizes are little-endian: 300 is 0x2C 0x01 and 200 is 0xC8 0x00. A width above 255 makes both
  // of its bytes count.
  const bytes header = {0x00, 0x00, 0x02, 0,    0,    0,    0,    0,    0,
                        0,    0,    0,    0x2C, 0x01, 0xC8, 0x00, 0x18, 0x20};
  EXPECT_EQ(head(out, 18), header);
  ASSERT_EQ(out.size(), 18u + 300 * 200 * 3);
  // Top-left pixel first, blue, green, red.
  for (std::size_t i = 0; i < 300 * 200; i++)
    for (int c = 0; c < 3; c++)
      ASSERT_EQ(out[18 + 3 * i + static_cast<std::size_t>(c)],
                img.planes[static_cast<std::size_t>(2 - c)][i])
          << "pixel " << i;
}

TEST(TargaWriter, ColourMapped) {
  writer_image img;
  img.width = 300;
  img.height = 200;
  img.colorspace = colorspace_rgb;
  img.planes = {make_plane(300, 200, 256, 3)};
  img.colormap = make_colormap(256, 3);
  bytes out = write_image(select_targa_writer, img);
  const bytes header = {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x01, 0x18, 0x00,
                        0x00, 0x00, 0x00, 0x2C, 0x01, 0xC8, 0x00, 0x08, 0x20};
  EXPECT_EQ(head(out, 18), header);
  ASSERT_EQ(out.size(), 18u + 768 + 300 * 200);
  bytes map;
  // Entry 1 is red 7, green 42, blue 77, so its three bytes in the map are 77, 42, 7.
  for (int i = 0; i < 256; i++)
    for (int c = 2; c >= 0; c--) map.push_back(img.colormap[c][i]);
  EXPECT_EQ(bytes(out.begin() + 18, out.begin() + 18 + 768), map);
  EXPECT_EQ(bytes(out.begin() + 18 + 768, out.end()), img.planes[0]);
}

TEST(TargaWriter, Grayscale) {
  // Type 3 either way; quantized grey writes the colormap's levels.
  const bytes header = {0, 0, 3, 0, 0, 0, 0, 0, 0,
                        0, 0, 0, 9, 0, 4, 0, 8, 0x20};
  writer_image img;
  img.width = 9;
  img.height = 4;
  img.colorspace = colorspace_grayscale;
  img.planes = {make_plane(9, 4, 256, 7)};
  bytes expected = header;
  expected.insert(expected.end(), img.planes[0].begin(), img.planes[0].end());
  EXPECT_EQ(write_image(select_targa_writer, img), expected);

  // Indexes are now 0 to 2. The first is 7 % 3 = 1, so the first byte after the unchanged header
  // is 128.
  img.planes = {make_plane(9, 4, 3, 7)};
  img.colormap = {{10, 128, 250}};
  expected = header;
  for (std::uint8_t index : img.planes[0])
    expected.push_back(img.colormap[0][index]);
  EXPECT_EQ(write_image(select_targa_writer, img), expected);
}

TEST(TargaWriter, Errors) {
  struct error_case {
    int colorspace;
    int colors;            // colormap entries handed over; 0: none
    bool unbuffered_full;  // write to an unbuffered /dev/full
    const char* message;
  } cases[] = {
      {colorspace_ycbcr, 0, false, "Targa output must be grayscale or RGB"},
      {colorspace_rgb, 257, false, "Too many colors for Targa output"},
      {colorspace_rgb, 0, true, "Could not write Targa header"},
      {colorspace_grayscale, 0, false, "Output file write error"},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.message);
    std::FILE* f = std::tmpfile();
    if (c.unbuffered_full || c.colorspace == colorspace_grayscale) {
      std::fclose(f);
      f = std::fopen("/dev/full", "wb");
      if (!f) GTEST_SKIP() << "/dev/full is not available";
      // Buffering may only be changed before the first write to the stream.
      if (c.unbuffered_full) std::setvbuf(f, nullptr, _IONBF, 0);
    }
    message_capture capture;
    writer_image img;
    img.width = 4;
    img.height = 3;
    img.colorspace = c.colorspace;
    img.planes = {make_plane(4, 3, 2, 0)};
    if (c.colors) {
      img.colormap = make_colormap(c.colors, 3);
    } else if (c.colorspace != colorspace_grayscale) {
      // Without a colormap, a colour image needs three planes of 4 * 3 = 12 samples, not the
      // single index plane set above.
      img.planes = {bytes(12), bytes(12), bytes(12)};
    }
    EXPECT_THROW(write_image(select_targa_writer, img, f), fatal_exit);
    EXPECT_EQ(capture.text(), std::string(c.message) + "\n");
    // Only these cases still write to the temporary file; /dev/full is open for writing only and
    // cannot be read back.
    if (c.colors || c.colorspace == colorspace_ycbcr) {
      EXPECT_TRUE(read_stream(f).empty()) << "nothing may be written";
    }
    std::fclose(f);
  }
}

}  // namespace
