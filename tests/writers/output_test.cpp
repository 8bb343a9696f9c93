#include <gtest/gtest.h>

#include "writer_harness.h"

namespace {

// The one rule for write errors: every write is checked where it happens
// and a full disk ends the file with the writer's message; what the stream
// still buffers is caught when term_output flushes it.
TEST(WriterOutput, FullDiskEndsEveryWriterWithItsMessage) {
  struct full_disk_case {
    void (*select)(decoder_state&);
    int colorspace;
    bool quantized;
    bool buffered;  // stdio buffer in front of /dev/full
    int width;      // 1: all fits the stream's buffer until the final flush
    const char* message;
    const char* note;
  } cases[] = {
      {select_gif_writer, colorspace_rgb, true, true, 1,
       "Output file write error", "GIF, found by the final flush"},
      {select_gif_writer, colorspace_rgb, true, true, 3000,
       "Output file write error", "GIF, found at a block of sub-blocks"},
      {select_gif_writer, colorspace_grayscale, false, false, 3,
       "Output file write error", "GIF, found at the header"},
      {select_ppm_writer, colorspace_rgb, false, true, 1,
       "Output file write error", "PPM, found by the final flush"},
      {select_ppm_writer, colorspace_rgb, false, true, 3000,
       "Output file write error", "PPM, found at a row"},
      {select_ppm_writer, colorspace_grayscale, false, false, 3,
       "Output file write error", "PGM, found at the header"},
      {select_targa_writer, colorspace_grayscale, false, true, 1,
       "Output file write error", "Targa, found by the final flush"},
      {select_targa_writer, colorspace_rgb, false, true, 3000,
       "Output file write error", "Targa, found at a row"},
      {select_targa_writer, colorspace_rgb, true, false, 3,
       "Could not write Targa header", "Targa, its own header message"},
      {select_targa_writer, colorspace_grayscale, true, false, 3,
       "Could not write Targa header", "Targa grey, its own header message"},
  };
  for (const full_disk_case& c : cases) {
    SCOPED_TRACE(c.note);
    std::FILE* f = std::fopen("/dev/full", "wb");
    if (!f) GTEST_SKIP() << "/dev/full is not available";
    if (!c.buffered) std::setvbuf(f, nullptr, _IONBF, 0);
    writer_image img;
    img.width = c.width;
    img.height = 4;
    img.colorspace = c.colorspace;
    const int components = c.colorspace == colorspace_rgb ? 3 : 1;
    if (c.quantized) {
      img.planes = {make_plane(c.width, 4, 16, 1)};
      img.colormap = make_colormap(16, components);
    } else {
      for (int k = 0; k < components; k++)
        img.planes.push_back(make_plane(c.width, 4, 256, k));
    }
    message_capture capture;
    EXPECT_THROW(write_image(c.select, img, f), fatal_exit);
    EXPECT_EQ(capture.text(), std::string(c.message) + "\n");
    std::fclose(f);
  }
}

}  // namespace
