// Drives one output writer directly: sets up the records for a synthetic
// image, calls the writer's selector and its four routines in master
// control's order, feeding the rows a few at a time, and returns the bytes
// written. Rows carry junk past image_width, which a writer must not use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/records.h"

using bytes = std::vector<std::uint8_t>;

struct writer_image {
  int width = 0;
  int height = 0;
  int colorspace = colorspace_rgb;  // output_colorspace
  // One plane per component handed to the writer (3 for RGB, 1 for grey
  // levels or colour indexes), width * height samples each.
  std::vector<bytes> planes;
  // Colormap rows (one per output component); empty: not quantized.
  std::vector<bytes> colormap;
  int rows_per_call = 3;
};

inline bytes read_stream(std::FILE* f) {
  std::fflush(f);
  long end = std::ftell(f);
  bytes out(static_cast<std::size_t>(end > 0 ? end : 0));
  std::rewind(f);
  std::size_t got = std::fread(out.data(), 1, out.size(), f);
  out.resize(got);
  return out;
}

// Runs the writer on img into out (a fresh tmpfile when null) and returns
// what the stream holds. Fatal errors propagate as fatal_exit.
inline bytes write_image(void (*select)(decoder_state&),
                         const writer_image& img, std::FILE* out = nullptr) {
  std::FILE* f = out ? out : std::tmpfile();
  struct closer {
    std::FILE* f;
    bool own;
    ~closer() {
      if (own) std::fclose(f);
    }
  } guard{f, out == nullptr};

  test_records rec(nullptr, f);
  decoder_state& st = rec.st;
  st.image_width = img.width;
  st.image_height = img.height;
  st.output_colorspace = img.colorspace;
  const bool quantized = !img.colormap.empty();
  st.do_quantize = quantized;
  st.converted_components = img.colorspace == colorspace_grayscale ? 1 : 3;
  st.output_components =
      quantized ? 1 : static_cast<std::int16_t>(img.planes.size());

  // Rows with junk past the image width.
  const int pad = 5;
  std::vector<bytes> storage;
  std::vector<std::vector<sample_row>> row_ptrs(img.planes.size());
  std::vector<sample_array> arrays;
  for (std::size_t c = 0; c < img.planes.size(); c++) {
    for (int y = 0; y < img.height; y++) {
      bytes row(static_cast<std::size_t>(img.width + pad), 0xEE);
      for (int x = 0; x < img.width; x++)
        row[static_cast<std::size_t>(x)] =
            img.planes[c][static_cast<std::size_t>(y * img.width + x)];
      storage.push_back(std::move(row));
    }
  }
  std::size_t k = 0;
  for (std::size_t c = 0; c < img.planes.size(); c++)
    for (int y = 0; y < img.height; y++)
      row_ptrs[c].push_back(storage[k++].data());

  std::vector<bytes> map_rows = img.colormap;
  std::vector<sample_row> map_ptrs;
  for (bytes& r : map_rows) map_ptrs.push_back(r.data());

  select(st);
  decoder_methods& m = rec.methods;
  m.init_output(st);
  if (quantized) {
    int n = static_cast<int>(map_rows[0].size());
    st.colormap = map_ptrs.data();
    st.colormap_size = n;
    m.receive_colormap(st, n, map_ptrs.data());
  }
  for (int y = 0; y < img.height; y += img.rows_per_call) {
    int n =
        img.height - y < img.rows_per_call ? img.height - y : img.rows_per_call;
    std::vector<sample_array> view;
    for (auto& p : row_ptrs) view.push_back(p.data() + y);
    m.write_pixel_rows(st, n, view.data());
  }
  m.term_output(st);
  return read_stream(f);
}

// A colormap of n entries with distinct colours: rows red, green, blue (or
// one grey row).
inline std::vector<bytes> make_colormap(int n, int rows) {
  std::vector<bytes> map(static_cast<std::size_t>(rows),
                         bytes(static_cast<std::size_t>(n)));
  for (int i = 0; i < n; i++)
    for (int c = 0; c < rows; c++)
      map[static_cast<std::size_t>(c)][static_cast<std::size_t>(i)] =
          static_cast<std::uint8_t>((i * (7 + 4 * c) + 31 * c) & 0xFF);
  return map;
}

// A plane whose samples follow a simple pattern modulo limit.
inline bytes make_plane(int width, int height, int limit, int seed) {
  bytes p(static_cast<std::size_t>(width * height));
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++)
      p[static_cast<std::size_t>(y * width + x)] =
          static_cast<std::uint8_t>((x * 3 + y * 5 + seed) % limit);
  return p;
}

inline bytes bytes_of(const std::string& s) {
  return bytes(s.begin(), s.end());
}
