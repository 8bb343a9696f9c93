// Rewrites a JPEG (sequential or progressive) as a progressive one, or as a
// sequential one with a single interleaved scan, keeping its frame,
// quantization tables, quantized coefficients and the APPn/COM segments before
// the frame:
//   make_progressive [-s SCRIPT] [-r INTERVAL] input.jpg output.jpg
// SCRIPT: ten (the usual successive-approximation script, default),
// spectral, dc (DC per component), sequential (one interleaved scan).
// INTERVAL: restart interval of the output (default none). Huffman tables
// are built per scan from its symbol counts. The coefficients come from the
// decoder's own entropy decoding: sequential scans dequantized (divided
// back by the table of their scan), progressive ones quantized. Blocks of the
// MCU padding beyond a component's own block grid keep only their DC in every
// output, as a progressive file's AC scans cannot reach them, so that the twins
// of one input hold the same coefficients.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "decoder/errors.h"
#include "decoder/master.h"
#include "decoder/selectors.h"
#include "decoder/setup.h"
#include "decoder/state.h"
#include "tests/support/corpus.h"
#include "tests/support/entropy_scan.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/progressive_scan.h"

namespace {

using fixture::bytes;
using fixture::jpeg_spec;
using fixture::quantized_block;

int usage() {
  std::fprintf(stderr,
               "usage: make_progressive [-s ten|spectral|dc|sequential] "
               "[-r interval] input.jpg output.jpg\n");
  return 2;
}

// Frame, tables and coefficients of the input, through the decoder.
bool read_input(const bytes& jpg, jpeg_spec& spec, std::string& error) {
  std::FILE* in =
      fmemopen(const_cast<std::uint8_t*>(jpg.data()), jpg.size(), "rb");
  if (!in) {
    error = "cannot open the input";
    return false;
  }
  decoder_records r;
  setup_decoder_records(r, in, nullptr, 1);
  bool ok = true;
  try {
    select_jpeg_reader(r.st);
    open_first_scan(r.st, nullptr);  // the frame's own decoder
    decoder_state& st = r.st;
    spec.width = st.image_width;
    spec.height = st.image_height;
    spec.components.clear();
    for (int c = 0; c < st.component_count; c++) {
      const component_info& ci = st.components[c];
      const int table = c < 3 ? c : 3;
      spec.components.push_back({ci.ident, ci.h_sampling, ci.v_sampling,
                                 ci.quant_table_no, table, table});
    }
    std::vector<bool> have_table(st.component_count, false);
    spec.coefficients.assign(static_cast<std::size_t>(st.component_count), {});
    for (int c = 0; c < st.component_count; c++) {
      const fixture::grid g = fixture::block_grid(spec, c);
      spec.coefficients[static_cast<std::size_t>(c)].assign(
          static_cast<std::size_t>(g.width) * g.height, quantized_block{});
    }
    if (st.progressive_mode) {
      // Quantized already; each component's table is the one in force
      // at the first scan (the tables before it, here).
      for (int c = 0; c < st.component_count; c++) {
        const component_info& ci = st.components[c];
        const quant_table* q = st.quant_tables[ci.quant_table_no & 3];
        if (!q) throw fatal_exit{};
        fixture::quant_table_spec t;
        t.number = ci.quant_table_no;
        for (int k = 0; k < 64; k++)
          t.values[static_cast<std::size_t>(fixture::zigzag_order[k])] =
              static_cast<std::uint16_t>(q->entry[k]);
        for (std::uint16_t v : t.values)
          if (v > 255) t.precision = 1;
        bool known = false;
        for (const fixture::quant_table_spec& o : spec.quant_tables)
          known = known || o.number == t.number;
        if (!known) spec.quant_tables.push_back(t);
      }
      std::vector<coefficient_grid> grids;
      decode_progressive_scans(st, grids);
      for (std::size_t c = 0; c < grids.size(); c++)
        for (std::size_t b = 0;
             b < grids[c].blocks.size() && b < spec.coefficients[c].size(); b++)
          for (int k = 0; k < 64; k++)
            spec.coefficients[c][b][static_cast<std::size_t>(k)] =
                grids[c].blocks[b][static_cast<std::size_t>(k)];
    } else {
      do {
        std::int64_t mcu = 0;
        decode_scan_mcus(st, [&](const coef_block* blocks, int count) {
          const std::int64_t mx = mcu % st.mcus_across,
                             my = mcu / st.mcus_across;
          mcu++;
          int seen[4] = {0, 0, 0, 0};
          for (int b = 0; b < count; b++) {
            const int owner = st.mcu_block_owner[b];
            const component_info& c = *st.scan_components[owner];
            const int index = seen[owner]++;
            const std::int64_t col =
                mx * c.mcu_blocks_wide + index % c.mcu_blocks_wide;
            const std::int64_t row =
                my * c.mcu_blocks_high + index / c.mcu_blocks_wide;
            const int f = c.frame_index;
            const fixture::grid g = fixture::block_grid(spec, f);
            if (col >= g.width || row >= g.height) continue;
            const quant_table* q = st.quant_tables[c.quant_table_no];
            quantized_block& out = spec.coefficients[static_cast<std::size_t>(
                f)][static_cast<std::size_t>(row * g.width + col)];
            for (int k = 0; k < 64; k++) {
              const int natural = fixture::zigzag_order[k];
              const int step = q->entry[k];
              const int v = blocks[b][natural];
              if (step == 0 || v % step != 0) ok = false;
              out[static_cast<std::size_t>(natural)] = step ? v / step : 0;
            }
            if (!have_table[static_cast<std::size_t>(f)]) {
              have_table[static_cast<std::size_t>(f)] = true;
              fixture::quant_table_spec t;
              t.number = c.quant_table_no;
              for (int k = 0; k < 64; k++)
                t.values[static_cast<std::size_t>(fixture::zigzag_order[k])] =
                    static_cast<std::uint16_t>(q->entry[k]);
              for (std::uint16_t v : t.values)
                if (v > 255) t.precision = 1;
              bool known = false;
              for (const fixture::quant_table_spec& o : spec.quant_tables)
                if (o.number == t.number) {
                  known = true;
                  if (o.values != t.values) ok = false;
                }
              if (!known) spec.quant_tables.push_back(t);
            }
          }
        });
      } while (r.methods.read_scan_start(st));
    }
    if (!ok) error = "coefficients or tables that do not divide back";
  } catch (const fatal_exit&) {
    error = "the decoder stopped";
    ok = false;
  }
  r.sys.release_all();
  std::fclose(in);
  if (!ok) return false;
  // The segments an application writes before the frame, as they are.
  spec.jfif = false;
  for (const fixture::marker_info& m : fixture::list_markers(jpg)) {
    if (m.code >= 0xC0 && m.code <= 0xCF && m.code != 0xC4 && m.code != 0xC8 &&
        m.code != 0xCC)
      break;
    if ((m.code >= 0xE0 && m.code <= 0xEF) || m.code == 0xFE)
      spec.extra_segments.push_back(
          {m.code,
           bytes(jpg.begin() + static_cast<long>(m.offset) + 4,
                 jpg.begin() + static_cast<long>(m.offset + m.size)),
           fixture::place::after_app0});
  }
  return true;
}

// AC coefficients of the blocks past each component's own grid are
// cleared (a frame of one component has no such blocks in its scans).
void clear_padding_ac(jpeg_spec& spec) {
  if (spec.components.size() < 2) return;
  for (std::size_t c = 0; c < spec.components.size(); c++) {
    const fixture::grid g = fixture::block_grid(spec, static_cast<int>(c));
    const fixture::grid size =
        fixture::component_size(spec, static_cast<int>(c));
    const int own_w = (size.width + 7) / 8, own_h = (size.height + 7) / 8;
    for (int y = 0; y < g.height; y++)
      for (int x = 0; x < g.width; x++)
        if (x >= own_w || y >= own_h) {
          quantized_block& b =
              spec.coefficients[c][static_cast<std::size_t>(y) * g.width + x];
          const int dc = b[0];
          b.fill(0);
          b[0] = dc;
        }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string script = "ten";
  int restart = 0;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (!std::strcmp(argv[i], "-s"))
      script = argv[i + 1];
    else if (!std::strcmp(argv[i], "-r"))
      restart = std::atoi(argv[i + 1]);
    else
      return usage();
  }
  if (argc - i != 2) return usage();
  const bytes input = fixture::read_bytes(argv[i]);
  if (input.empty()) {
    std::fprintf(stderr, "make_progressive: cannot read %s\n", argv[i]);
    return 1;
  }
  jpeg_spec spec;
  std::string error;
  if (!read_input(input, spec, error)) {
    std::fprintf(stderr, "make_progressive: %s: %s\n", argv[i], error.c_str());
    return 1;
  }
  clear_padding_ac(spec);
  spec.restart_interval = restart;
  const int n = static_cast<int>(spec.components.size());
  if (script == "sequential") {
    spec.optimal_huffman = true;
  } else {
    spec.sof_marker = 0xC2;
    if (script == "ten")
      spec.scans = fixture::successive_script(n);
    else if (script == "spectral")
      spec.scans = fixture::spectral_script(n);
    else if (script == "dc")
      spec.scans = fixture::per_component_dc_script(n);
    else
      return usage();
  }
  bytes out;
  try {
    out = fixture::write_jpeg(spec);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_progressive: %s\n", e.what());
    return 1;
  }
  if (!fixture::write_file(argv[i + 1], out)) {
    std::fprintf(stderr, "make_progressive: cannot write %s\n", argv[i + 1]);
    return 1;
  }
  return 0;
}
