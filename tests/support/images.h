// Test images: a plain 8-bit image type (1 channel = grey or one component
// plane, 3 channels = interleaved RGB), deterministic synthetic pictures,
// the JFIF RGB -> YCbCr conversion and box-average downsampling that feed
// the fixture JPEG writer, PSNR for comparing decoder output with the
// source, and a parser for the binary PGM/PPM files the decoder writes.
// Touches nothing outside its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

struct image {
  int width = 0;
  int height = 0;
  int channels = 0;                  // 1 (grey / one plane) or 3 (RGB)
  std::vector<std::uint8_t> pixels;  // rows top to bottom, channels interleaved

  image() = default;
  image(int w, int h, int c, std::uint8_t fill = 0)
      : width(w),
        height(h),
        channels(c),
        pixels(static_cast<std::size_t>(w) * h * c, fill) {}

  bool empty() const { return pixels.empty(); }
  std::uint8_t& at(int x, int y, int c = 0) {
    return pixels[(static_cast<std::size_t>(y) * width + x) * channels + c];
  }
  std::uint8_t at(int x, int y, int c = 0) const {
    return pixels[(static_cast<std::size_t>(y) * width + x) * channels + c];
  }
  bool operator==(const image&) const = default;
};

// Smooth gradients with a few hard-edged shapes (disc, bars, a checker
// patch), deterministic for a given size and seed. channels is 1 or 3.
image make_test_image(int width, int height, int channels, unsigned seed = 0);

// Every pixel (and channel) set to one value.
image make_flat_image(int width, int height, int channels, std::uint8_t value);

// JFIF conversion, rounded to nearest and clamped to 0..255:
//   Y  =  0.299 R + 0.587 G + 0.114 B
//   Cb = -0.168736 R - 0.331264 G + 0.5 B + 128
//   Cr =  0.5 R - 0.418688 G - 0.081312 B + 128
// Returns three one-channel planes Y, Cb, Cr. A grey image gives Y = grey
// and flat 128 chroma planes.
std::vector<image> rgb_to_ycbcr(const image& rgb);

// Box-average a one-channel plane to out_width x out_height: output sample
// (x, y) averages (rounded) the source samples with
// x * w / out_width <= sx < (x + 1) * w / out_width (at least one), and the
// same for rows.
image downsample(const image& plane, int out_width, int out_height);

// Peak signal-to-noise ratio in dB over all samples; +infinity when equal.
// Returns 0 when the sizes or channel counts differ.
double psnr(const image& a, const image& b);

// Largest absolute difference of any sample (sizes must match; else 256).
int max_abs_diff(const image& a, const image& b);

// Parses a binary PGM ("P5") or PPM ("P6") file with maxval 255 (comments
// allowed in the header). Nothing on any error; trailing bytes are an error.
std::optional<image> parse_pnm(const std::vector<std::uint8_t>& bytes);
std::optional<image> parse_pnm(const std::string& bytes);

// Serialises as P5 (1 channel) or P6 (3 channels) with maxval 255.
std::vector<std::uint8_t> write_pnm(const image& img);

}  // namespace fixture
