/*
 * Draws synthetic test pictures and carries them through the steps around a JPEG test: colour
 * conversion to planes, box averaging down to a component size, comparison of two images, and
 * reading and writing binary PGM/PPM. Results depend on the arguments alone, so a picture can be
 * rebuilt from its size, channel count and seed. Samples computed in floating point go through one
 * rounding and clamping helper, while the averaging stays in integers. Failures are reported by
 * value: an empty optional from the parser, and 0 dB or 256 from the comparisons.
 */
#include "tests/support/images.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fixture {
namespace {

// Rounded to nearest (halves away from zero) and clamped to 0..255.
inline std::uint8_t clamp_byte(double v) {
  // The range tests come before the cast because converting a double outside 0..255 to a byte is
  // undefined.
  return v <= 0.0     ? 0
         : v >= 255.0 ? 255
                      : static_cast<std::uint8_t>(std::round(v));
}

}  // namespace

image make_test_image(int width, int height, int channels, unsigned seed) {
  image img(width, height, channels);
  // A zero width or height leaves here with the empty image, before any pixel is written.
  if (width <= 0 || height <= 0) return img;
  // Shape positions move with the seed; everything is integer or a smooth
  // function of the coordinates, so the picture is the same on every run.
  const unsigned s = seed * 2654435761u;
  // The bits of s pick one of five steps, so the centre lies 30% to 40% across and 45% to 55%
  // down. Seed 0 gives 0.30 and 0.45; seed 1 gives 0.40 and 0.45.
  const double cx = width * (0.30 + 0.1 * ((s >> 8) % 5) / 4.0);
  const double cy = height * (0.45 + 0.1 * ((s >> 12) % 5) / 4.0);
  const double radius = std::max(2.0, std::min(width, height) * 0.22);
  const int bar_x0 = width * 6 / 10, bar_x1 = width * 7 / 10;
  const int check_x0 = width * 3 / 4, check_y0 = height * 3 / 5;
  // The divisor is at least 1, so a picture one pixel wide or high does not divide by zero;
  // otherwise u and v run from 0 to exactly 1.
  const double fw = std::max(1, width - 1), fh = std::max(1, height - 1);
  std::uint8_t* out = img.pixels.data();
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x, out += channels) {
      double u = x / fw, v = y / fh;
      double r = 40 + 180 * u;
      double g = 30 + 190 * v;
      double b = 128 + 90 * std::sin(6.0 * u + 4.0 * v + (seed % 7));
      double dx = x - cx, dy = y - cy;
      // The first matching shape wins, so the disc covers the bar where they meet. The bar ends at
      // or before 70% of the width and the checker starts at 75%, so those two do not overlap.
      if (dx * dx + dy * dy <= radius * radius) {  // a warm disc
        r = 230, g = 120 + 60 * v, b = 40;
      } else if (x >= bar_x0 && x < bar_x1) {  // a dark vertical bar
        r *= 0.25, g *= 0.25, b *= 0.4;
      } else if (x >= check_x0 && y >= check_y0) {  // a checker patch
        // Cells are 4x4 pixels, and the xor of the cell indices alternates them: offset (0,0) is
        // dark, (4,0) light, (4,4) dark again.
        bool on = (((x - check_x0) >> 2) ^ ((y - check_y0) >> 2)) & 1;
        r = g = b = on ? 235 : 20;
      }
      if (channels == 1) {
        // The weights are applied to unrounded colours, so a sample can differ slightly from the Y
        // that rgb_to_ycbcr derives from the rounded RGB picture.
        out[0] = clamp_byte(0.299 * r + 0.587 * g + 0.114 * b);
      } else {
        for (int c = 0; c < channels; ++c)
          out[c] = clamp_byte(c % 3 == 0 ? r : c % 3 == 1 ? g : b);
      }
    }
  }
  return img;
}

image make_flat_image(int width, int height, int channels, std::uint8_t value) {
  return image(width, height, channels, value);
}

std::vector<image> rgb_to_ycbcr(const image& rgb) {
  std::vector<image> out(3, image(rgb.width, rgb.height, 1, 128));
  const std::size_t n = static_cast<std::size_t>(rgb.width) * rgb.height;
  if (rgb.channels < 3) {
    for (std::size_t i = 0; i < n; ++i)
      out[0].pixels[i] = rgb.pixels[i * rgb.channels];
    return out;
  }
  const std::uint8_t* in = rgb.pixels.data();
  std::uint8_t* y = out[0].pixels.data();
  std::uint8_t* cb = out[1].pixels.data();
  std::uint8_t* cr = out[2].pixels.data();
  for (std::size_t i = 0; i < n; ++i, in += rgb.channels) {
    const double r = in[0], g = in[1], b = in[2];
    y[i] = clamp_byte(0.299 * r + 0.587 * g + 0.114 * b);
    // The three weights sum to zero, so a grey pixel gives 128. Pure blue reaches 255.5 and is
    // clamped to 255.
    cb[i] = clamp_byte(-0.168736 * r - 0.331264 * g + 0.5 * b + 128.0);
    cr[i] = clamp_byte(0.5 * r - 0.418688 * g - 0.081312 * b + 128.0);
  }
  return out;
}

image downsample(const image& plane, int out_width, int out_height) {
  image out(out_width, out_height, 1);
  if (plane.empty()) return out;
  const long w = plane.width, h = plane.height;
  // Column ranges are the same for every output row, so they are worked out once.
  std::vector<long> x0(static_cast<std::size_t>(out_width));
  std::vector<long> x1(x0.size());
  for (int x = 0; x < out_width; ++x) {
    // Five columns into two give the ranges 0..1 and 2..4. When enlarging, the max keeps at least
    // one sample, so two columns into four read columns 0, 0, 1, 1.
    x0[x] = std::min(w - 1, x * w / out_width);
    x1[x] = std::max(x0[x] + 1, std::min(w, (x + 1) * w / out_width));
  }
  for (int y = 0; y < out_height; ++y) {
    const long y0 = std::min(h - 1, y * h / out_height);
    const long y1 = std::max(y0 + 1, std::min(h, (y + 1) * h / out_height));
    std::uint8_t* o =
        out.pixels.data() + static_cast<std::size_t>(y) * out_width;
    for (int x = 0; x < out_width; ++x) {
      long sum = 0;
      for (long sy = y0; sy < y1; ++sy) {
        const std::uint8_t* row = plane.pixels.data() + sy * w;
        for (long sx = x0[x]; sx < x1[x]; ++sx) sum += row[sx];
      }
      const long n = (y1 - y0) * (x1[x] - x0[x]);
      // Adding half the count rounds to nearest with halves up: samples 1 and 2 give (3 + 1) / 2 =
      // 2.
      o[x] = static_cast<std::uint8_t>((sum + n / 2) / n);
    }
  }
  return out;
}

double psnr(const image& a, const image& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.pixels.size() != b.pixels.size() || a.pixels.empty())
    return 0.0;
  double sq = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) {
    double d = double(a.pixels[i]) - double(b.pixels[i]);
    sq += d * d;
  }
  // Equal images leave here, before a zero mean would be used as a divisor.
  if (sq == 0) return std::numeric_limits<double>::infinity();
  double mse = sq / double(a.pixels.size());
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

int max_abs_diff(const image& a, const image& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.pixels.size() != b.pixels.size())
    return 256;
  int m = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i)
    m = std::max(m, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
  return m;
}

std::optional<image> parse_pnm(const std::vector<std::uint8_t>& bytes) {
  std::size_t pos = 0;
  auto at_end = [&] { return pos >= bytes.size(); };
  if (bytes.size() < 2 || bytes[0] != 'P' ||
      (bytes[1] != '5' && bytes[1] != '6'))
    return std::nullopt;
  const int channels = bytes[1] == '5' ? 1 : 3;
  pos = 2;
  long fields[3] = {0, 0, 0};
  for (long& field : fields) {
    // Whitespace and comments between header fields.
    while (!at_end()) {
      std::uint8_t c = bytes[pos];
      if (c == '#') {
        while (!at_end() && bytes[pos] != '\n') ++pos;
      } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos;
      } else {
        break;
      }
    }
    if (at_end() || bytes[pos] < '0' || bytes[pos] > '9') return std::nullopt;
    while (!at_end() && bytes[pos] >= '0' && bytes[pos] <= '9') {
      field = field * 10 + (bytes[pos++] - '0');
      // Checked after each digit, so a long run of digits cannot overflow the field.
      if (field > 1000000) return std::nullopt;
    }
  }
  // Exactly one whitespace byte ends the header.
  if (at_end() || !(bytes[pos] == ' ' || bytes[pos] == '\n' ||
                    bytes[pos] == '\t' || bytes[pos] == '\r'))
    return std::nullopt;
  // Just one byte is skipped because the first sample may itself have the value of a space or
  // newline.
  ++pos;
  if (fields[2] != 255 || fields[0] <= 0 || fields[1] <= 0) return std::nullopt;
  const std::size_t size =
      static_cast<std::size_t>(fields[0]) * fields[1] * channels;
  // Comparing sizes before the image is built means a header claiming a huge picture costs no
  // allocation.
  if (bytes.size() - pos != size) return std::nullopt;
  image img(static_cast<int>(fields[0]), static_cast<int>(fields[1]), channels);
  std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end(),
            img.pixels.begin());
  return img;
}

std::optional<image> parse_pnm(const std::string& bytes) {
  return parse_pnm(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> write_pnm(const image& img) {
  // Any channel count but 1 is labelled P6, so the image needs 1 or 3 channels for parse_pnm to
  // read it back.
  std::string header = std::string(img.channels == 1 ? "P5" : "P6") + "\n" +
                       std::to_string(img.width) + " " +
                       std::to_string(img.height) + "\n255\n";
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), img.pixels.begin(), img.pixels.end());
  return out;
}

}  // namespace fixture
