/*
 * Checks the PPM writer's output byte for byte: a success case fills a writer_image, write_image
 * drives the writer over it, and the returned stream must equal a text header followed by the
 * samples. Grey images must come out as P5 and colour ones as P6. The error cases pass in their
 * own stream, which write_image leaves open when it throws, so the test can inspect it and must
 * close it.
 */
#include <gtest/gtest.h>

#include "writer_harness.h"

namespace {

TEST(PpmWriter, GrayOnePixel) {
  writer_image img;
  img.width = 1;
  img.height = 1;
  img.colorspace = colorspace_grayscale;
  img.planes = {{0x5A}};
  bytes expected = bytes_of("P5\n1 1\n255\n");
  ASSERT_EQ(expected.size(), 11u);
  expected.push_back(0x5A);
  EXPECT_EQ(write_image(select_ppm_writer, img), expected);
}

TEST(PpmWriter, RgbRows) {
  writer_image img;
  img.width = 3;
  img.height = 2;
  img.colorspace = colorspace_rgb;
  // The planes go in separately and must come out interleaved: their first samples 1, 11 and 21
  // form the first pixel.
  img.planes = {
      {1, 2, 3, 4, 5, 6}, {11, 12, 13, 14, 15, 16}, {21, 22, 23, 24, 25, 26}};
  img.rows_per_call = 1;
  bytes expected = bytes_of("P6\n3 2\n255\n");
  const bytes pixels = {1, 11, 21, 2, 12, 22, 3, 13, 23,
                        4, 14, 24, 5, 15, 25, 6, 16, 26};
  expected.insert(expected.end(), pixels.begin(), pixels.end());
  EXPECT_EQ(write_image(select_ppm_writer, img), expected);
}

TEST(PpmWriter, MappedRows) {
  // Quantized output writes the colormap's values, not the indexes.
  for (int colorspace : {colorspace_rgb, colorspace_grayscale}) {
    SCOPED_TRACE(colorspace);
    const int rows = colorspace == colorspace_rgb ? 3 : 1;
    writer_image img;
    img.width = 7;
    img.height = 5;
    img.colorspace = colorspace;
    // Indexes run from 0 to 5. The first is (0 + 0 + 2) % 6 = 2, which must be written as 14, 53,
    // 92 with three colormap rows and as 14 with one.
    img.planes = {make_plane(7, 5, 6, 2)};
    img.colormap = make_colormap(6, rows);
    bytes expected = bytes_of(rows == 3 ? "P6\n7 5\n255\n" : "P5\n7 5\n255\n");
    for (std::uint8_t index : img.planes[0])
      for (int c = 0; c < rows; c++) expected.push_back(img.colormap[c][index]);
    EXPECT_EQ(write_image(select_ppm_writer, img), expected);
  }
}

TEST(PpmWriter, Errors) {
  {
    message_capture capture;
    writer_image img;
    img.width = 2;
    img.height = 2;
    img.colorspace = colorspace_four_component;
    img.planes = {bytes(4), bytes(4), bytes(4), bytes(4)};
    std::FILE* f = std::tmpfile();
    EXPECT_THROW(write_image(select_ppm_writer, img, f), fatal_exit);
    EXPECT_EQ(capture.text(), "PPM output must be grayscale or RGB\n");
    EXPECT_TRUE(read_stream(f).empty());
    std::fclose(f);
  }
  {
    // A full disk: the first row write that fails ends the file.
    std::FILE* f = std::fopen("/dev/full", "wb");
    // A skip leaves the test here, after the component check above has already run.
    if (!f) GTEST_SKIP() << "/dev/full is not available";
    message_capture capture;
    writer_image img;
    img.width = 100;
    img.height = 100;
    img.colorspace = colorspace_grayscale;
    img.planes = {make_plane(100, 100, 256, 0)};
    EXPECT_THROW(write_image(select_ppm_writer, img, f), fatal_exit);
    EXPECT_EQ(capture.text(), "Output file write error\n");
    std::fclose(f);
  }
}

}  // namespace
