// The coefficient driver of progressive frames: a progressive file and the
// sequential file with the same frame, tables and quantized coefficients
// give the same output bytes, messages and status under the switch sets,
// on the corpus's progressive files; and the progress display advances
// through the scans and the output.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frontend/decode.h"
#include "frontend/options.h"
#include "input/progressive.h"
#include "tests/support/corpus.h"
#include "tests/support/in_memory_decode.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/progressive_scan.h"
#include "tests/support/records.h"
#include "tests/support/switch_sets.h"

namespace {

using fixture::bytes;

// The sequential twin of a progressive file: its frame, its quantization
// tables and the coefficients its scans give, in one interleaved scan (one
// scan of the component for grey), Huffman-coded with the typical tables.
bytes sequential_twin(const bytes& progressive) {
  std::FILE* f = fmemopen(const_cast<std::uint8_t*>(progressive.data()),
                          progressive.size(), "rb");
  fixture::jpeg_spec s;
  {
    test_records r(f);
    select_jpeg_reader(r.st);
    open_first_scan(r.st, select_progressive_decoder);
    std::vector<coefficient_grid> grids;
    decode_progressive_scans(r.st, grids);
    s.width = r.st.image_width;
    s.height = r.st.image_height;
    s.components.clear();
    for (int c = 0; c < r.st.component_count; c++) {
      const component_info& comp = r.st.components[c];
      s.components.push_back({comp.ident, comp.h_sampling, comp.v_sampling,
                              comp.quant_table_no, c == 0 ? 0 : 1,
                              c == 0 ? 0 : 1});
      std::vector<fixture::quantized_block> blocks;
      for (const auto& b : grids[static_cast<std::size_t>(c)].blocks) {
        fixture::quantized_block q{};
        for (int i = 0; i < 64; i++)
          q[static_cast<std::size_t>(i)] = b[static_cast<std::size_t>(i)];
        blocks.push_back(q);
      }
      s.coefficients.push_back(std::move(blocks));
    }
    for (int n = 0; n < 4; n++) {
      const quant_table* t = r.st.quant_tables[n];
      if (!t) continue;
      fixture::quant_table_spec q;
      q.number = n;
      for (int k = 0; k < 64; k++) {
        q.values[static_cast<std::size_t>(
            fixture::zigzag_order[static_cast<std::size_t>(k)])] =
            static_cast<std::uint16_t>(t->entry[k]);
        if (t->entry[k] < 0 || t->entry[k] > 255) q.precision = 1;
      }
      s.quant_tables.push_back(q);
    }
  }
  std::fclose(f);
  return fixture::write_jpeg(s);
}

const char* const driver_switch_sets[] = {
    "",   "-P",        "-T",        "-P -b", "-g", "-q 64 -1", "-b -q 32 -1 -D",
    "-b", "-T -q 100", "-P -g -q 8"};
// Larger files: the drivers and the smoothing ring once each.
const char* const large_switch_sets[] = {"-P", "", "-P -b"};

void expect_same_decodes(const bytes& progressive, const bytes& sequential,
                         const std::vector<const char*>& switch_sets) {
  for (const char* switches : switch_sets) {
    SCOPED_TRACE(std::string("unpix ") + switches);
    const option_settings s = fixture::settings_for(switches);
    fixture::decoded p = fixture::decode_in_memory(progressive, s);
    fixture::decoded q = fixture::decode_in_memory(sequential, s);
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.status, q.status);
    EXPECT_EQ(p.messages, q.messages);
    EXPECT_TRUE(p.output == q.output) << "outputs differ";
    EXPECT_GT(p.output.size(), 0u);
  }
}

TEST(CoefficientDriver, CorpusFilesDecodeAsTheirSequentialTwins) {
  const std::string dir = fixture::corpus_dir();
  const auto manifest = fixture::read_manifest(dir);
  if (manifest.empty()) GTEST_SKIP() << "no corpus";
  int files = 0;
  for (const fixture::corpus_file& f : manifest) {
    if (f.sof != "SOF2") continue;
    files++;
    SCOPED_TRACE(f.name);
    bytes jpg = fixture::read_bytes(dir + "/" + f.name);
    bytes twin = sequential_twin(jpg);
    std::vector<const char*> sets;
    if (1LL * f.width * f.height <= 1300000)
      sets.assign(std::begin(driver_switch_sets), std::end(driver_switch_sets));
    else
      sets.assign(std::begin(large_switch_sets), std::end(large_switch_sets));
    expect_same_decodes(jpg, twin, sets);
  }
  EXPECT_EQ(files, 5);
}

TEST(CoefficientDriver, FramesThatCannotBeReplayedAreRefusedBeforeAnyScan) {
  // Three 2x2 components: one MCU of the frame would hold 12 blocks. The
  // scans themselves (one component each) would be legal; the replay as
  // one interleaved scan is not.
  fixture::jpeg_spec s;
  s.width = 24;
  s.height = 16;
  s.sof_marker = 0xC2;
  s.components = {{1, 2, 2, 0, 0, 0}, {2, 2, 2, 1, 1, 1}, {3, 2, 2, 1, 1, 1}};
  s.scans = fixture::per_component_dc_script(3);
  for (const char* switches : {"-P", ""}) {
    fixture::decoded d = fixture::decode_in_memory(
        fixture::write_jpeg(s), fixture::settings_for(switches));
    EXPECT_EQ(d.status, 1) << switches;
    EXPECT_EQ(d.messages, "Sampling factors too large for interleaved scan\n");
  }
}

// ---- progress --------------------------------------------------------------

struct progress_call {
  int passes_done, pass_count, done, total;
};
std::vector<progress_call> progress_calls;

void record_progress(decoder_state& st, std::int32_t done, std::int32_t total) {
  progress_calls.push_back({st.passes_done, st.pass_count, done, total});
}

TEST(CoefficientDriver, ProgressAdvancesThroughTheScansAndTheOutput) {
  const std::string dir = fixture::corpus_dir();
  bytes jpg = fixture::read_bytes(dir + "/progressive-gray-01.jpg");
  if (jpg.empty()) GTEST_SKIP() << "no corpus";
  // Four scans of 47 block rows, then one output pass of 47 row groups.
  for (const char* switches : {"-P", "-q 16"}) {
    SCOPED_TRACE(switches);
    progress_calls.clear();
    std::FILE* in =
        fmemopen(const_cast<std::uint8_t*>(jpg.data()), jpg.size(), "rb");
    std::FILE* out = std::tmpfile();
    EXPECT_EQ(decode_stream(in, out, fixture::settings_for(switches),
                            record_progress),
              0);
    std::fclose(in);
    std::fclose(out);
    ASSERT_EQ(progress_calls.size(), 5u * 47);
    for (std::size_t i = 0; i < progress_calls.size(); i++) {
      const progress_call& c = progress_calls[i];
      EXPECT_EQ(c.passes_done, static_cast<int>(i / 47));
      EXPECT_EQ(c.done, static_cast<int>(i % 47));
      EXPECT_EQ(c.total, 47);
      EXPECT_LT(c.passes_done, c.pass_count);
    }
    // The count settles at the scans read plus the output pass.
    EXPECT_EQ(progress_calls.back().pass_count, 5);
  }
}

}  // namespace
