// Pipeline controller with recording stub stages: the decode stub tags each
// MCU row, the reverse-DCT stub fills component row r with tag + r, the
// upsampler stub records which rows it was given as above, current and
// below context, and the writer records the first sample of every row.
#include "pipeline/controller.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "decoder/master.h"
#include "memory/memory_manager.h"
#include "tests/support/images.h"
#include "tests/support/in_memory_decode.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/records.h"

namespace {

struct factors {
  int h, v;
};

struct unit_call {
  std::vector<int> above, current, below;
};

struct harness {
  test_records rec;
  std::vector<component_info> comps;
  std::vector<std::vector<int>> scan_order;  // frame indexes of each scan
  int scans_started = 0;
  int next_scan = 1;
  std::vector<std::vector<unit_call>> units;  // per scan component
  std::vector<int> written;                   // rows per write_pixel_rows
  std::vector<int> write_scan;                // scans_started at each write
  std::vector<std::vector<int>> out_rows;     // first sample per component
  std::vector<int> convert_cols;
  std::vector<int> prescan;
  std::vector<std::string> smoothed;  // "above/current/below" tags
  std::int32_t mcu_row = 0;           // next MCU row the decode stub tags

  harness(int width, int height, std::vector<factors> f,
          std::vector<std::vector<int>> scans);
  decoder_state& st() { return rec.st; }
  void run() {
    select_pipeline(rec.st);
    rec.methods.run_pipeline(rec.st);
  }
};

harness* h = nullptr;

// Sample tag of a scan: the reverse-DCT stub writes tag + component row.
int scan_tag(int scan) { return 40 * (scan + 1); }

void stub_decode(decoder_state& st, block_array coefs[]) {
  for (int ci = 0; ci < st.scan_component_count; ci++)
    for (int r = 0; r < st.scan_components[ci]->mcu_blocks_high; r++)
      coefs[ci][r][0][0] = static_cast<coef>(h->mcu_row * 16 + r);
  h->mcu_row++;
}

void stub_idct(decoder_state& st, block_array coefs[], sample_array out[],
               std::int32_t first) {
  for (int ci = 0; ci < st.scan_component_count; ci++) {
    const component_info& c = *st.scan_components[ci];
    int n = coefs[ci][0][0][0] / 16;  // MCU row of these coefficients
    for (int r = 0; r < 8 * c.mcu_blocks_high; r++) {
      int value =
          scan_tag(h->scans_started - 1) + n * 8 * c.mcu_blocks_high + r;
      for (int x = 0; x < c.padded_width; x++)
        out[ci][first + r][x] = static_cast<sample>(value);
    }
  }
}

void stub_upsample(decoder_state&, int ci, std::int32_t, int v,
                   std::int32_t out_width, int out_rows, sample_array above,
                   sample_array current, sample_array below, sample_array out) {
  unit_call call;
  for (int i = 0; i < v; i++) {
    call.above.push_back(above[i][0]);
    call.current.push_back(current[i][0]);
    call.below.push_back(below[i][0]);
  }
  h->units[ci].push_back(call);
  for (int j = 0; j < out_rows; j++)
    for (int x = 0; x < out_width; x++)
      out[j][x] = current[j * v / out_rows][0];
}

void stub_hook(decoder_state& st) {
  h->scans_started++;
  h->mcu_row = 0;
  h->units.assign(st.scan_component_count, {});
  decoder_methods& m = h->rec.methods;
  m.decode_mcu_row = stub_decode;
  m.reverse_dct_mcu_row = stub_idct;
  for (auto& u : m.upsample_rows) u = stub_upsample;
}

void set_scan(decoder_state& st, const std::vector<int>& frame_indexes) {
  st.scan_component_count = static_cast<std::int16_t>(frame_indexes.size());
  for (std::size_t i = 0; i < frame_indexes.size(); i++)
    st.scan_components[i] = &h->comps[frame_indexes[i]];
}

std::int32_t stub_next_scan(decoder_state& st) {
  if (h->next_scan >= static_cast<int>(h->scan_order.size())) return 0;
  set_scan(st, h->scan_order[h->next_scan++]);
  return 1;
}

void stub_convert(decoder_state& st, int rows, std::int32_t cols,
                  sample_image in, sample_image out) {
  h->convert_cols.push_back(cols);
  for (int c = 0; c < st.component_count; c++)
    duplicate_sample_rows(in[c], 0, out[c], 0, rows, cols);
}

void stub_write(decoder_state& st, int rows, sample_image in) {
  h->written.push_back(rows);
  h->write_scan.push_back(h->scans_started);
  for (int r = 0; r < rows; r++) {
    std::vector<int> row;
    for (int c = 0; c < st.output_components; c++) row.push_back(in[c][r][0]);
    h->out_rows.push_back(row);
  }
}

void stub_prescan(decoder_state&, int rows, sample_image, sample_array) {
  h->prescan.push_back(rows);
}

void stub_second_pass(decoder_state& st, row_source* source) {
  source(st, [](decoder_state& s, int rows, sample_image in, sample_array) {
    stub_write(s, rows, in);
  });
}

int block_tag(block_row row) { return row ? row[0][0] : -1; }

void stub_smooth(decoder_state&, component_info& comp, block_row above,
                 block_row current, block_row below, block_row out) {
  h->smoothed.push_back(std::to_string(block_tag(above)) + "/" +
                        std::to_string(block_tag(current)) + "/" +
                        std::to_string(block_tag(below)));
  if (out != current) duplicate_block_row(current, out, comp.padded_width / 8);
}

harness::harness(int width, int height, std::vector<factors> f,
                 std::vector<std::vector<int>> scans)
    : comps(f.size()), scan_order(std::move(scans)) {
  h = this;
  decoder_state& s = rec.st;
  for (std::size_t i = 0; i < f.size(); i++) {
    comps[i] = {};
    comps[i].ident = static_cast<std::int16_t>(i + 1);
    comps[i].frame_index = static_cast<std::int16_t>(i);
    comps[i].h_sampling = static_cast<std::int16_t>(f[i].h);
    comps[i].v_sampling = static_cast<std::int16_t>(f[i].v);
  }
  s.image_width = width;
  s.image_height = height;
  s.component_count = static_cast<std::int16_t>(f.size());
  s.components = comps.data();
  compute_component_sizes(s);
  s.output_components = s.component_count;
  set_scan(s, scan_order[0]);
  decoder_methods& m = rec.methods;
  m.scan_method_hook = stub_hook;
  m.read_scan_start = stub_next_scan;
  m.init_entropy_decoder = do_nothing;
  m.convert_colors = stub_convert;
  m.write_pixel_rows = stub_write;
  m.prescan_rows = stub_prescan;
  m.quantize_second_pass = stub_second_pass;
  m.smooth_blocks = stub_smooth;
}

// Checks the context of every row unit of scan component ci, as the
// upsampler saw it: unit U holds component rows U*v .. U*v+v-1; its upper
// context is the unit before (row 0 replicated at the top), its lower one
// the unit after (its own last row replicated at the bottom). Rows past the
// decoded ones are copies of the last decoded row.
void expect_context(const harness& t, int ci, int decoded_rows, int tag) {
  const component_info& c = *t.rec.st.scan_components[ci];
  int v = c.v_sampling;
  const auto& calls = t.units[ci];
  auto id = [&](int r) {
    return tag + (r < decoded_rows ? r : decoded_rows - 1);
  };
  int units = static_cast<int>(calls.size());
  ASSERT_EQ(units % 8, 0);
  for (int u = 0; u < units; u++) {
    SCOPED_TRACE("component " + std::to_string(ci) + " unit " +
                 std::to_string(u));
    std::vector<int> above, current, below;
    for (int i = 0; i < v; i++) {
      current.push_back(id(u * v + i));
      above.push_back(u == 0 ? id(0) : id((u - 1) * v + i));
      below.push_back(u == units - 1 ? id(u * v + v - 1) : id((u + 1) * v + i));
    }
    EXPECT_EQ(calls[u].current, current);
    EXPECT_EQ(calls[u].above, above);
    EXPECT_EQ(calls[u].below, below);
  }
}

// Full-size row R of component c is its component row R*v/V.
void expect_output(const harness& t, const std::vector<int>& tags) {
  const decoder_state& s = t.rec.st;
  ASSERT_EQ(static_cast<int>(t.out_rows.size()), s.image_height);
  for (int r = 0; r < s.image_height; r++)
    for (int c = 0; c < s.component_count; c++) {
      int v = t.comps[c].v_sampling;
      int expected = tags[c] == 0 ? 0 : tags[c] + r * v / s.max_v_sampling;
      ASSERT_EQ(t.out_rows[r][c], expected) << "row " << r << " comp " << c;
    }
}

struct geometry_case {
  const char* what;
  int width, height;
  std::vector<factors> f;
  std::vector<int> written;  // rows per write_pixel_rows call
};

void PrintTo(const geometry_case& c, std::ostream* os) { *os << c.what; }

class RowGroups : public testing::TestWithParam<geometry_case> {};

TEST_P(RowGroups, HandsOnGroupsWithTheirContext) {
  const geometry_case& g = GetParam();
  std::vector<int> all;
  for (std::size_t i = 0; i < g.f.size(); i++)
    all.push_back(static_cast<int>(i));
  harness t(g.width, g.height, g.f, {all});
  t.run();
  EXPECT_EQ(t.written, g.written);
  for (int cols : t.convert_cols) EXPECT_EQ(cols, g.width);
  const decoder_state& s = t.st();
  for (int ci = 0; ci < s.scan_component_count; ci++) {
    const component_info& c = *s.scan_components[ci];
    int decoded = s.scan_component_count == 1
                      ? s.mcu_rows * 8
                      : s.mcu_rows * 8 * c.mcu_blocks_high;
    expect_context(t, ci, decoded, scan_tag(0));
  }
  expect_output(t, std::vector<int>(g.f.size(), scan_tag(0)));
  EXPECT_EQ(s.pass_count, 1);
  EXPECT_EQ(s.passes_done, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Controller, RowGroups,
    testing::Values(
        // 17 rows, max_v_sampling 2: a full group of 16, then 1 row; the
        // right edge: 17 columns of a 32-sample padded width.
        geometry_case{"h17_420", 17, 17, {{2, 2}, {1, 1}, {1, 1}}, {16, 1}},
        // No taller than one row group: one call with every row.
        geometry_case{"one_group", 24, 10, {{2, 2}, {1, 1}, {1, 1}}, {10}},
        // Three groups of 4:2:2 (v = 1 everywhere).
        geometry_case{"h20_422", 16, 20, {{2, 1}, {1, 1}, {1, 1}}, {8, 8, 4}},
        // One component, v = 2: three MCU rows, the last group copies
        // component row 23 into rows 24 to 31.
        geometry_case{"gray_v2_odd", 16, 24, {{2, 2}}, {16, 8}},
        // One component, v = 4, five MCU rows (2 groups of 4 MCU rows).
        geometry_case{"gray_v4", 8, 40, {{1, 4}}, {32, 8}},
        // 4:4:0 and chroma taller than luma.
        geometry_case{"h40_440", 8, 40, {{1, 2}, {1, 1}, {1, 1}}, {16, 16, 8}},
        geometry_case{
            "chroma_1x2", 8, 33, {{1, 1}, {1, 2}, {1, 2}}, {16, 16, 1}}),
    [](const auto& info) { return std::string(info.param.what); });

struct sampling_case {
  std::vector<factors> f;
  const char* error;  // nullptr: accepted
  int blocks;
};

TEST(Controller, InterleavedScanBlockLimit) {
  const sampling_case cases[] = {
      {{{3, 3}, {1, 1}, {1, 1}},
       "Sampling factors too large for interleaved scan",
       0},
      {{{2, 2}, {1, 1}, {1, 1}}, nullptr, 6},
      {{{2, 2}, {2, 1}, {1, 2}, {1, 1}}, nullptr, 9},
      {{{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
       "Too many components for interleaved scan",
       0},
  };
  for (const auto& c : cases) {
    harness t(50, 20, c.f, {{0}});
    t.st().scan_component_count = static_cast<std::int16_t>(c.f.size());
    for (std::size_t i = 0; i < c.f.size() && i < 4; i++)
      t.st().scan_components[i] = &t.comps[i];
    message_capture cap;
    if (c.error) {
      EXPECT_THROW(setup_interleaved_scan(t.st()), fatal_exit);
      EXPECT_EQ(cap.text(), std::string(c.error) + "\n");
      continue;
    }
    setup_interleaved_scan(t.st());
    EXPECT_EQ(t.st().mcu_block_total, c.blocks);
    int block = 0;
    for (std::size_t ci = 0; ci < c.f.size(); ci++)
      for (int b = 0; b < c.f[ci].h * c.f[ci].v; b++)
        EXPECT_EQ(t.st().mcu_block_owner[block++], static_cast<int>(ci));
    EXPECT_EQ(t.scans_started, 1);
  }
}

TEST(Controller, InterleavedScanGeometry) {
  // 17 x 9 with 2x2 luminance: 2 MCUs across, one MCU row; luminance
  // padded to 32 x 16, chrominance (9 x 5) to 16 x 8.
  harness t(17, 9, {{2, 2}, {1, 1}, {1, 1}}, {{0, 1, 2}});
  setup_interleaved_scan(t.st());
  EXPECT_EQ(t.st().mcus_across, 2);
  EXPECT_EQ(t.st().mcu_rows, 1);
  EXPECT_EQ(t.comps[0].padded_width, 32);
  EXPECT_EQ(t.comps[0].padded_height, 16);
  EXPECT_EQ(t.comps[1].padded_width, 16);
  EXPECT_EQ(t.comps[1].padded_height, 8);
  // The same chrominance alone in its own scan: one block per MCU.
  t.st().scan_component_count = 1;
  t.st().scan_components[0] = &t.comps[1];
  setup_single_component_scan(t.st());
  EXPECT_EQ(t.st().mcus_across, 2);
  EXPECT_EQ(t.st().mcu_rows, 1);
  EXPECT_EQ(t.comps[1].mcu_block_count, 1);
  EXPECT_EQ(t.st().mcu_block_total, 1);
}

TEST(Controller, ClampTable) {
  harness t(8, 8, {{1, 1}}, {{0}});
  build_clamp_table(t.st());
  const sample* c = t.st().clamp_table;
  const int probes[][2] = {{-256, 0},  {-1, 0},    {0, 0},    {1, 1},
                           {255, 255}, {256, 255}, {511, 255}};
  for (const auto& p : probes) EXPECT_EQ(c[p[0]], p[1]) << p[0];
}

struct scans_case {
  const char* what;
  std::vector<std::vector<int>> scans;
  std::vector<int> source_scan;  // per frame component: scan that wins, -1 none
  int pass_count, passes_done;
};

void PrintTo(const scans_case& c, std::ostream* os) { *os << c.what; }

class StoredScans : public testing::TestWithParam<scans_case> {};

TEST_P(StoredScans, PlanesComeFromTheirScans) {
  const scans_case& c = GetParam();
  harness t(17, 17, {{2, 2}, {1, 1}, {1, 1}}, c.scans);
  t.run();
  EXPECT_EQ(t.scans_started, static_cast<int>(c.scans.size()));
  // Output only in the final pass over the stored planes.
  for (int s : t.write_scan) EXPECT_EQ(s, t.scans_started);
  EXPECT_EQ(t.written, (std::vector<int>{16, 1}));
  std::vector<int> tags;
  for (int s : c.source_scan) tags.push_back(s < 0 ? 0 : scan_tag(s));
  expect_output(t, tags);
  EXPECT_EQ(t.st().pass_count, c.pass_count);
  EXPECT_EQ(t.st().passes_done, c.passes_done);
}

INSTANTIATE_TEST_SUITE_P(
    Controller, StoredScans,
    testing::Values(
        scans_case{"one_per_component", {{0}, {1}, {2}}, {0, 1, 2}, 4, 4},
        scans_case{"y_then_cbcr", {{0}, {1, 2}}, {0, 1, 1}, 4, 4},
        // A component no scan delivers reads as zero.
        scans_case{"missing_cb", {{0}, {2}}, {0, -1, 1}, 4, 3},
        // A component delivered twice keeps the later scan's samples.
        scans_case{"cb_twice", {{0}, {1}, {2}, {1}}, {0, 3, 2}, 4, 5}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(Controller, TwoPassPrescansThenReplays) {
  harness t(17, 17, {{2, 2}, {1, 1}, {1, 1}}, {{0, 1, 2}});
  t.st().do_quantize = 1;
  t.st().do_two_pass = 1;
  t.run();
  EXPECT_EQ(t.prescan, (std::vector<int>{16, 1}));
  EXPECT_EQ(t.written, (std::vector<int>{16, 1}));
  expect_output(t, {scan_tag(0), scan_tag(0), scan_tag(0)});
  EXPECT_EQ(t.st().pass_count, 1);  // the quantizer's set-up adds its own
  EXPECT_EQ(t.st().passes_done, 2);
}

TEST(Controller, TwoPassNeedsQuantization) {
  harness t(16, 16, {{1, 1}}, {{0}});
  t.st().do_two_pass = 1;
  t.run();
  EXPECT_EQ(t.st().do_two_pass, 0);
  EXPECT_TRUE(t.prescan.empty());
  EXPECT_EQ(t.st().pass_count, 1);
}

TEST(Controller, FurtherScanAfterCompleteOneIsIgnored) {
  struct {
    int quantize;  // 0: direct driver; 1 with two-pass: stored driver
  } cases[] = {{0}, {1}};
  for (const auto& c : cases) {
    harness t(16, 16, {{1, 1}, {1, 1}, {1, 1}}, {{0, 1, 2}, {0}});
    t.st().do_quantize = c.quantize;
    t.st().do_two_pass = c.quantize;
    message_capture cap;
    t.run();
    EXPECT_EQ(cap.text(), "Didn't expect more than one scan\n");
    EXPECT_EQ(t.rec.sys.warning_count, 1);
    EXPECT_EQ(t.scans_started, 1);
    expect_output(t, {scan_tag(0), scan_tag(0), scan_tag(0)});
  }
}

TEST(Controller, SmoothingSeesNeighbouringBlockRows) {
  struct {
    int height;
    std::vector<std::string>
        calls;  // above/current/below, 16 * MCU row + block row
  } cases[] = {
      // One MCU row: no row above or below it.
      {16, {"-1/0/1", "0/1/-1", "-1/0/-1", "-1/0/-1"}},
      // Three MCU rows of 4:2:0: luminance has two block rows per MCU row.
      {48,
       {"-1/0/1", "0/1/16", "-1/0/16", "-1/0/16",     //
        "1/16/17", "16/17/32", "0/16/32", "0/16/32",  //
        "17/32/33", "32/33/-1", "16/32/-1", "16/32/-1"}},
  };
  for (const auto& c : cases) {
    harness t(16, c.height, {{2, 2}, {1, 1}, {1, 1}}, {{0, 1, 2}});
    t.st().do_smoothing = 1;
    t.run();
    EXPECT_EQ(t.smoothed, c.calls);
    // The inverse DCT received each MCU row once and in order.
    expect_context(t, 0, t.st().mcu_rows * 16, scan_tag(0));
    expect_output(t, {scan_tag(0), scan_tag(0), scan_tag(0)});
  }
}

TEST(Controller, DirectPathMemoryDoesNotGrowWithHeight) {
  const int heights[] = {64, 8192};
  std::int64_t peaks[2];
  for (int i = 0; i < 2; i++) {
    harness t(64, heights[i], {{2, 2}, {1, 1}, {1, 1}}, {{0, 1, 2}});
    t.run();
    ASSERT_EQ(static_cast<int>(t.out_rows.size()), heights[i]);
    peaks[i] = memory_peak_bytes();
  }
  EXPECT_GT(peaks[0], 0);
  EXPECT_EQ(peaks[0], peaks[1]);
}

// ---- exact whole images ------------------------------------------------
//
// The decodes below go through every stage with the real routines, so any
// slip that changes one output byte (a rounding in the inverse DCT, the
// upsampler or the colour converter, a context row of the wrong unit, a
// quantizer or writer detail) changes them. The inputs are given as
// quantized coefficients, so no floating point goes into the file.

std::uint64_t fnv1a(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string hex(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(v));
  return text;
}

// 61 x 45, 4:2:0: luminance 8 x 6 blocks (64 x 48), chrominance 4 x 3
// blocks for 31 x 23 samples, so both edges are padded. Block DC values
// form gentle ramps, steps of one or two quantization steps, on which
// smoothing accepts many estimates; every third block carries a few AC
// terms from a fixed pseudo-random sequence.
fixture::jpeg_spec exact_fixture() {
  fixture::jpeg_spec s;
  s.width = 61;
  s.height = 45;
  for (int t = 0; t < 2; t++) {
    fixture::quant_table_spec q;
    q.number = t;
    for (int pos = 0; pos < 64; pos++)
      q.values[pos] = static_cast<std::uint16_t>(16 + 2 * t + pos / 2);
    s.quant_tables.push_back(q);
  }
  std::uint32_t seed = 12345;
  auto next = [&seed](int range) {  // -range..range
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % (2 * range + 1)) - range;
  };
  s.coefficients.resize(3);
  for (int c = 0; c < 3; c++) {
    fixture::grid g = fixture::block_grid(s, c);
    for (int by = 0; by < g.height; by++)
      for (int bx = 0; bx < g.width; bx++) {
        fixture::quantized_block b{};
        b[0] = c == 0   ? 2 * bx - 3 * by + (bx * by) % 3
               : c == 1 ? bx - by
                        : 2 * (by - bx);
        if ((bx + 2 * by + c) % 3 == 0)
          for (int pos : {1, 8, 9, 3, 17, 24, 63})
            b[pos] = next(pos < 10 ? 12 : 4);
        s.coefficients[c].push_back(b);
      }
  }
  return s;
}

struct exact_case {
  const char* what;
  file_format format;
  int colors;        // -q; 0 none
  bool one_pass;     // -1
  bool dither;       // not -D
  bool smoothing;    // -b
  bool grey;         // -g
  bool three_scans;  // one scan per component: the stored driver
  const char* hash;  // FNV-1a of the output file
};

TEST(Controller, WholeImagesDecodeToExactBytes) {
  // Pinned from decodes that independent checks confirmed byte for byte;
  // a stored image of three scans gives the bytes of the single scan (the
  // block grids of this frame are the same in both).
  const exact_case cases[] = {
      {"-P", file_format::ppm, 0, false, true, false, false, false, "530f3deb27467bda"},
      {"-P, three scans", file_format::ppm, 0, false, true, false, false, true,
       "530f3deb27467bda"},
      {"-P -b", file_format::ppm, 0, false, true, true, false, false, "df6d36694ac43fc2"},
      {"-P -b, three scans", file_format::ppm, 0, false, true, true, false, true,
       "df6d36694ac43fc2"},
      {"-b GIF, three scans", file_format::gif, 0, false, true, true, false, true,
       "aaba61dfcf8e98c7"},
      {"-P -g", file_format::ppm, 0, false, true, false, true, false, "6edd45b8dad48c80"},
      {"default GIF", file_format::gif, 0, false, true, false, false, false,
       "74ff861547d0207b"},
      {"GIF, three scans", file_format::gif, 0, false, true, false, false, true,
       "74ff861547d0207b"},
      {"-q 64 -1", file_format::gif, 64, true, true, false, false, false, "0727f87f7142878c"},
      {"-q 32 -1 -D -b", file_format::gif, 32, true, false, true, false, false,
       "160c6bd82c9d63ec"},
      {"-T -q 100", file_format::targa, 100, false, true, false, false, false,
       "927ef60c90d830c6"},
  };
  for (const exact_case& c : cases) {
    SCOPED_TRACE(c.what);
    fixture::jpeg_spec desc = exact_fixture();
    if (c.three_scans) desc.scans = {{{0}}, {{1}}, {{2}}};
    option_settings o;
    o.output_format = c.format;
    o.requested_colors = c.colors;
    o.want_two_pass = !c.one_pass;
    o.want_dithering = c.dither;
    o.want_block_smoothing = c.smoothing;
    o.want_grayscale = c.grey;
    fixture::decoded d =
        fixture::decode_in_memory(fixture::write_jpeg(desc), o);
    ASSERT_EQ(d.status, 0);
    EXPECT_EQ(d.messages, "");
    EXPECT_EQ(hex(fnv1a(d.output)), c.hash) << d.output.size();
  }
}

TEST(Controller, WholeImagePixelsAtTheEdges) {
  // Sample RGB values of the -P decode of the fixture above: the corners,
  // the last column and row of the image (inside the padding of both
  // components) and an interior pixel.
  struct probe {
    int x, y;
    int rgb[3];
  };
  const probe probes[] = {
      {0, 0, {146, 144, 146}},   {60, 0, {138, 162, 169}},
      {0, 44, {212, 41, 92}},    {60, 44, {135, 127, 134}},
      {31, 22, {115, 134, 131}}, {17, 9, {157, 121, 138}},
  };
  option_settings o;
  o.output_format = file_format::ppm;
  fixture::decoded d =
      fixture::decode_in_memory(fixture::write_jpeg(exact_fixture()), o);
  ASSERT_EQ(d.status, 0);
  std::optional<fixture::image> img = fixture::parse_pnm(d.output);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, 61);
  ASSERT_EQ(img->height, 45);
  for (const probe& p : probes)
    for (int k = 0; k < 3; k++)
      EXPECT_EQ(img->at(p.x, p.y, k), p.rgb[k])
          << "(" << p.x << ", " << p.y << ") channel " << k;
}

TEST(Controller, DcOnlyBlocksGiveLevelShiftedSamples) {
  // A grey image of four DC-only blocks with quantization step 8: a block
  // whose only coefficient is D transforms to D / 8 in every sample, so a
  // quantized DC value d gives 128 + d, limited to 0..255.
  fixture::jpeg_spec s;
  s.width = 32;
  s.height = 8;
  s.components = {{1, 1, 1, 0, 0, 0}};
  fixture::quant_table_spec q;
  q.values.fill(8);
  s.quant_tables = {q};
  s.dc_values = {{10, -20, 140, -140}};
  option_settings o;
  o.output_format = file_format::ppm;
  fixture::decoded d = fixture::decode_in_memory(fixture::write_jpeg(s), o);
  ASSERT_EQ(d.status, 0);
  std::string expected = "P5\n32 8\n255\n";
  for (int y = 0; y < 8; y++)
    for (int value : {138, 108, 255, 0})
      expected.append(8, static_cast<char>(value));
  EXPECT_EQ(d.output, expected);
}

}  // namespace
