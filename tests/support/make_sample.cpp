// Writes the sample image the README decodes first: a 320x240 4:2:0 JFIF
// colour picture (sky, sun, hills, water) at quality 85. Usage:
//   make_sample OUTPUT.jpg
#include <cmath>
#include <cstdio>

#include "tests/support/images.h"
#include "tests/support/jpeg_writer.h"

namespace {

fixture::image landscape(int width, int height) {
  fixture::image img(width, height, 3);
  const double horizon = height * 0.62;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double u = double(x) / width, v = double(y) / height;
      double r, g, b;
      // Hills: two sine ridges over the horizon.
      double ridge1 =
          horizon - height * (0.10 + 0.06 * std::sin(7.0 * u + 1.0));
      double ridge2 =
          horizon - height * (0.04 + 0.05 * std::sin(11.0 * u + 3.0));
      if (y < ridge1 && y < ridge2) {
        // Sky: deep blue at the top, warm near the horizon.
        double t = y / horizon;
        r = 40 + 200 * t * t;
        g = 70 + 110 * t;
        b = 170 - 60 * t;
        double dx = x - width * 0.72, dy = y - height * 0.30;
        double d = std::sqrt(dx * dx + dy * dy);
        double sun = height * 0.09;
        if (d < sun) {
          r = 255, g = 232, b = 150;
        } else if (d < sun * 2.2) {  // glow
          double k = 1.0 - (d - sun) / (sun * 1.2);
          r += (255 - r) * 0.5 * k, g += (200 - g) * 0.5 * k;
        }
      } else if (y < horizon) {
        bool far = y >= ridge1 && y < ridge2;
        double shade = 0.75 + 0.25 * std::sin(20.0 * u + 9.0 * v);
        r = (far ? 70 : 45) * shade;
        g = (far ? 120 : 95) * shade;
        b = (far ? 110 : 55) * shade;
      } else {
        // Water: darker blue with horizontal ripples.
        double t = (y - horizon) / (height - horizon);
        double ripple = 12 * std::sin(y * 1.3 + 3.0 * std::sin(u * 9.0));
        r = 30 + 40 * (1 - t) + ripple;
        g = 70 + 50 * (1 - t) + ripple;
        b = 120 + 50 * (1 - t) + ripple;
        if (std::fabs(x - width * 0.72) < 14 * (1 - t) + 3 &&
            (y / 3) % 2 == 0)  // the sun's reflection
          r = 240, g = 210, b = 140;
      }
      auto put = [](double c) {
        return static_cast<std::uint8_t>(c < 0 ? 0 : c > 255 ? 255 : c + 0.5);
      };
      img.at(x, y, 0) = put(r);
      img.at(x, y, 1) = put(g);
      img.at(x, y, 2) = put(b);
    }
  }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_sample OUTPUT.jpg\n");
    return 1;
  }
  fixture::jpeg_spec spec;
  spec.source = landscape(320, 240);
  spec.quality = 85;
  if (!fixture::write_file(argv[1], fixture::write_jpeg(spec))) {
    std::fprintf(stderr, "make_sample: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
