// Writes the seed corpus of the fuzz targets with the fixture JPEG writer:
// every sampling layout the decoder accepts, restart intervals, multi-scan
// files with tables between scans, 16-bit quantization tables, grayscale,
// two and four components (CMYK and YCCK), JFIF variants and small odd sizes.
//   make_seeds <header seed folder> <decode seed folder>
// Decode seeds carry the two switch bytes of fuzz_decode in front; each
// image is written with a few switch combinations.

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/jpeg_writer.h"

namespace {

using fixture::bytes;
using fixture::component_spec;
using fixture::jpeg_spec;

struct seed {
  std::string name;
  jpeg_spec spec;
};

jpeg_spec sized(int w, int h, std::vector<component_spec> comps) {
  jpeg_spec s;
  s.width = w;
  s.height = h;
  s.source = fixture::make_test_image(w, h, 3, static_cast<unsigned>(w * h));
  s.components = std::move(comps);
  return s;
}

// Three-component YCbCr with luminance factors h x v and 1x1 chroma.
jpeg_spec ycc(int w, int h, int hy, int vy) {
  return sized(w, h,
               {{1, hy, vy, 0, 0, 0}, {2, 1, 1, 1, 1, 1}, {3, 1, 1, 1, 1, 1}});
}

std::vector<seed> seeds() {
  std::vector<seed> out;
  auto add = [&](std::string name, jpeg_spec s) {
    out.push_back({std::move(name), std::move(s)});
  };

  // Sampling layouts.
  const int layouts[][2] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {4, 1},
                            {1, 4}, {3, 1}, {3, 2}, {4, 2}, {2, 4}};
  for (const auto& l : layouts)
    add("ycc_" + std::to_string(l[0]) + "x" + std::to_string(l[1]),
        ycc(37, 21, l[0], l[1]));
  // Chroma with its own factors.
  add("mixed_factors",
      sized(30, 26,
            {{1, 2, 2, 0, 0, 0}, {2, 1, 2, 1, 1, 1}, {3, 2, 1, 1, 1, 1}}));

  // Small and odd sizes.
  add("tiny_1x1", ycc(1, 1, 2, 2));
  add("tiny_1x17", ycc(1, 17, 2, 2));
  add("tiny_17x1", ycc(17, 1, 2, 1));
  add("exact_16x16", ycc(16, 16, 2, 2));

  // Grayscale, two and four components.
  add("gray", sized(23, 19, {{1, 1, 1, 0, 0, 0}}));
  add("gray_2x2", sized(23, 19, {{1, 2, 2, 0, 0, 0}}));
  add("two_components",
      sized(16, 16, {{1, 1, 1, 0, 0, 0}, {2, 1, 1, 1, 1, 1}}));
  add("four_components", sized(20, 12,
                               {{1, 2, 1, 0, 0, 0},
                                {2, 1, 1, 1, 1, 1},
                                {3, 1, 1, 1, 1, 1},
                                {4, 2, 1, 0, 0, 0}}));
  {
    // YCCK (Adobe transform 2), sampled 2x2, 1x1, 1x1, 2x2.
    jpeg_spec s = sized(35, 21,
                        {{1, 2, 2, 0, 0, 0},
                         {2, 1, 1, 1, 1, 1},
                         {3, 1, 1, 1, 1, 1},
                         {4, 2, 2, 0, 0, 0}});
    s.jfif = false;
    s.extra_segments = {fixture::adobe_segment(2)};
    add("ycck_2x2", s);
  }

  // Restart intervals.
  for (int ri : {1, 2, 7}) {
    jpeg_spec s = ycc(40, 24, 2, 2);
    s.restart_interval = ri;
    add("restart_" + std::to_string(ri), s);
  }
  {
    jpeg_spec s = sized(33, 9, {{1, 1, 1, 0, 0, 0}});
    s.restart_interval = 3;
    add("gray_restart_3", s);
  }

  // Multi-scan: one scan per component, tables and DRI between scans.
  {
    jpeg_spec s = ycc(35, 19, 2, 2);
    s.scans = {{{0}}, {{1}}, {{2}}};
    add("three_scans", s);
  }
  {
    jpeg_spec s = ycc(26, 18, 2, 1);
    s.scans = {{{0}}, {{1, 2}}};
    s.scans[1].restart_interval = 2;
    s.huffman_tables = {fixture::standard_huffman_table(0, 0, 0),
                        fixture::standard_huffman_table(1, 0, 0)};
    fixture::huffman_table_spec dc = fixture::standard_huffman_table(0, 1, 1);
    fixture::huffman_table_spec ac = fixture::standard_huffman_table(1, 1, 1);
    dc.scan = ac.scan = 1;
    s.huffman_tables.push_back(dc);
    s.huffman_tables.push_back(ac);
    fixture::quant_table_spec q = fixture::standard_quant_table(1, 50, 1);
    q.scan = 1;
    s.quant_tables = {fixture::standard_quant_table(0, 75, 0), q};
    add("two_scans_tables_between", s);
  }
  {
    jpeg_spec s = sized(20, 20,
                        {{1, 1, 1, 0, 0, 0},
                         {2, 1, 1, 1, 1, 1},
                         {3, 1, 1, 1, 1, 1},
                         {4, 1, 1, 0, 0, 0}});
    s.scans = {{{0, 1}}, {{2}}, {{3}}};
    add("four_components_three_scans", s);
  }

  // 16-bit quantization tables, shared segments.
  {
    jpeg_spec s = ycc(24, 24, 2, 2);
    s.quant_tables = {fixture::standard_quant_table(0, 10, 0, true),
                      fixture::standard_quant_table(1, 95, 1, true)};
    s.one_dqt_segment = true;
    s.one_dht_segment = true;
    add("quant_16bit", s);
  }
  {
    jpeg_spec s = ycc(24, 16, 1, 1);
    s.quality = 100;
    add("quality_100", s);
  }
  {
    jpeg_spec s = ycc(24, 16, 2, 2);
    s.quality = 1;
    add("quality_1", s);
  }

  // Header variants: no JFIF (ids 1,2,3 and 1,4,5), SOF1, old and new JFIF
  // revisions, thumbnail, extra segments.
  {
    jpeg_spec s = ycc(16, 8, 1, 1);
    s.jfif = false;
    add("no_jfif", s);
    s.components[1].id = 4;
    s.components[2].id = 5;
    add("ids_145", s);
    s.components = {{7, 1, 1, 0, 0, 0}, {8, 1, 1, 1, 1, 1}, {9, 1, 1, 1, 1, 1}};
    add("ids_other", s);
  }
  {
    jpeg_spec s = ycc(16, 16, 2, 2);
    s.sof_marker = 0xC1;
    s.jfif_fields.minor = 2;
    s.jfif_fields.thumb_width = 2;
    s.jfif_fields.thumb_height = 1;
    s.jfif_fields.density_unit = 1;
    s.jfif_fields.x_density = 72;
    s.jfif_fields.y_density = 72;
    add("sof1_thumbnail", s);
  }
  {
    jpeg_spec s = ycc(16, 16, 2, 2);
    s.extra_segments = {
        {0xFE, {'s', 'e', 'e', 'd'}, fixture::place::after_app0},
        {0xE1, {'E', 'x', 'i', 'f', 0, 0}, fixture::place::before_frame},
        {0xD3, {}, fixture::place::before_scan, 0, true},
        {0xDC, {0, 16}, fixture::place::before_eoi}};
    add("extra_segments", s);
  }
  // Progressive: the usual scripts on each kind of frame, restarts in
  // every kind of scan, a restart interval changed between scans, a
  // quantization table redefined after the first scan, and blank images
  // whose AC scans are long end-of-band runs.
  {
    jpeg_spec s = ycc(37, 21, 2, 2);
    s.sof_marker = 0xC2;
    s.scans = fixture::successive_script(3);
    add("progressive_420_ten_scans", s);
    s.restart_interval = 2;
    s.scans[4].restart_interval = 1;
    s.scans[7].restart_interval = 0;
    fixture::quant_table_spec q = fixture::standard_quant_table(0, 30, 0);
    q.scan = 2;
    s.quant_tables = {fixture::standard_quant_table(0, 75, 0),
                      fixture::standard_quant_table(1, 75, 1), q};
    add("progressive_420_restarts", s);
  }
  {
    jpeg_spec s = ycc(30, 17, 1, 1);
    s.sof_marker = 0xC2;
    s.scans = fixture::spectral_script(3);
    add("progressive_444_spectral", s);
    s = ycc(26, 18, 2, 1);
    s.sof_marker = 0xC2;
    s.scans = fixture::per_component_dc_script(3);
    s.restart_interval = 3;
    add("progressive_422_dc_per_component", s);
    s = ycc(19, 33, 1, 2);
    s.sof_marker = 0xC2;
    s.scans = fixture::successive_script(3);
    add("progressive_440_ten_scans", s);
  }
  {
    jpeg_spec s = sized(23, 19, {{1, 1, 1, 0, 0, 0}});
    s.sof_marker = 0xC2;
    s.scans = fixture::successive_script(1);
    add("progressive_gray", s);
    s = sized(20, 12,
              {{1, 2, 1, 0, 0, 0},
               {2, 1, 1, 1, 1, 1},
               {3, 1, 1, 1, 1, 1},
               {4, 2, 1, 0, 0, 0}});
    s.sof_marker = 0xC2;
    s.scans = fixture::successive_script(4);
    add("progressive_four_components", s);
    s.extra_segments = {fixture::adobe_segment(2)};
    add("progressive_ycck", s);
  }
  {
    // Flat grey: every AC scan one end-of-band run of 1024 blocks (the
    // seeds stay under the decode target's size bound).
    jpeg_spec s;
    s.width = 256, s.height = 256;
    s.components = {{1, 1, 1, 0, 0, 0}};
    s.source = fixture::make_flat_image(s.width, s.height, 1, 100);
    s.sof_marker = 0xC2;
    s.scans = fixture::successive_script(1);
    add("progressive_eob_runs", s);
  }
  {
    // Scans out of sequence: a refinement first, a band twice.
    jpeg_spec s = ycc(24, 16, 2, 2);
    s.sof_marker = 0xC2;
    s.scans = {fixture::dc_refine({0, 1, 2}, 0), fixture::dc_first({0, 1, 2}),
               fixture::ac_first(0, 1, 63), fixture::ac_first(0, 5, 9),
               fixture::ac_refine(1, 1, 63, 0)};
    add("progressive_out_of_sequence", s);
  }
  return out;
}

bool write(const std::string& path, const bytes& data) {
  if (fixture::write_file(path, data)) return true;
  std::fprintf(stderr, "make_seeds: cannot write %s\n", path.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds header-dir decode-dir\n");
    return 2;
  }
  const std::string header_dir = argv[1], decode_dir = argv[2];
  // Switch bytes of fuzz_decode: bits 0-1 format (GIF, PPM, Targa, PPM),
  // 2 -g, 3 -q N (N = second byte), 4 -1, 5 -D, 6 -b, 7 trace level 3.
  const unsigned char switch_sets[][2] = {
      {0x00, 0},    // GIF, two-pass 256 colours
      {0x01, 0},    // PPM
      {0x42, 0},    // Targa, smoothing
      {0x0D, 16},   // PPM grayscale quantized to 16
      {0x18, 32},   // GIF one-pass 32 colours
      {0x28, 200},  // GIF two-pass 200 colours without dithering
      {0x83, 0},    // PPM with traces
  };
  const int sets = sizeof switch_sets / sizeof switch_sets[0];
  int count = 0, index = 0;
  for (const seed& s : seeds()) {
    const bytes jpg = fixture::write_jpeg(s.spec);
    if (!write(header_dir + "/" + s.name + ".jpg", jpg)) return 1;
    // Two switch combinations per image, rotating through the list.
    for (int k = 0; k < 2; k++, index++) {
      const unsigned char* sw = switch_sets[index % sets];
      bytes d = {sw[0], sw[1]};
      d.insert(d.end(), jpg.begin(), jpg.end());
      if (!write(decode_dir + "/" + s.name + "_" + std::to_string(k) + ".bin",
                 d))
        return 1;
    }
    count++;
  }
  std::printf("make_seeds: %d images\n", count);
  return 0;
}
