#include "decoder/setup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "input/huffman.h"
#include "memory/memory_manager.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/kernel_levels.h"
#include "tests/support/records.h"

namespace {

// ---- the records of one decompression ---------------------------------------

TEST(RecordSetup, WiresRecordsInstallsRoutinesAndWritesDefaults) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(in && out);
  for (int want_buffer : {0, 1}) {
    decoder_records r;
    // Leftovers of an earlier file that the set-up must not keep.
    r.sys.verbosity = 4;
    r.sys.warning_count = 7;
    r.sys.later_warning_level = 1;
    r.st.do_two_pass = 0;
    r.st.desired_colors = 5;
    r.st.quant_tables[2] = reinterpret_cast<quant_table*>(&r);
    std::int64_t before = memory_bytes_outstanding();
    setup_decoder_records(r, in, out, want_buffer);

    EXPECT_EQ(r.st.stage_methods, &r.methods);
    EXPECT_EQ(r.st.sys_methods, &r.sys);
    EXPECT_EQ(r.st.source_file, in);
    EXPECT_EQ(r.st.dest_file, out);
    EXPECT_EQ(r.sys.fatal_error, fatal_error);
    EXPECT_EQ(r.sys.emit_trace, emit_trace);
    EXPECT_EQ(r.sys.verbosity, 0);
    EXPECT_EQ(r.sys.warning_count, 0);
    EXPECT_EQ(r.sys.later_warning_level, 3);
    ASSERT_NE(r.sys.alloc_small, nullptr);
    ASSERT_NE(r.sys.release_all, nullptr);
    EXPECT_EQ(r.st.do_two_pass, 1);
    EXPECT_EQ(r.st.desired_colors, 256);
    EXPECT_EQ(r.st.quant_tables[2], nullptr);
    EXPECT_EQ(r.methods.fill_input_buffer, fill_input_buffer);
    if (want_buffer) {
      ASSERT_NE(r.st.inbuf, nullptr);
      EXPECT_EQ(r.st.inbuf_next, r.st.inbuf + 4);
      EXPECT_EQ(r.st.inbuf_left, 0);
      EXPECT_GE(memory_bytes_outstanding() - before, 4100);
    } else {
      EXPECT_EQ(memory_bytes_outstanding(), before);
    }
    r.sys.release_all();
    EXPECT_EQ(memory_bytes_outstanding(), before);
  }
  std::fclose(in);
  std::fclose(out);
}

// ---- the entropy-only opening of a file -------------------------------------

// A stream over the bytes, which must outlive it.
std::FILE* file_of(const fixture::bytes& jpg) {
  return fmemopen(const_cast<std::uint8_t*>(jpg.data()), jpg.size(), "rb");
}

TEST(OpenFirstScan, SizesAndEntropyDecoderInMasterControlOrder) {
  fixture::jpeg_spec desc;  // 4:2:0
  desc.width = 17;
  desc.height = 9;
  const fixture::bytes good = fixture::write_jpeg(desc);
  fixture::bytes no_scan =
      fixture::truncated(good, fixture::find_marker(good, 0xDA));
  no_scan.push_back(0xFF);
  no_scan.push_back(0xD9);
  desc.sof_marker = 0xC9;
  const fixture::bytes arithmetic = fixture::write_jpeg(desc);

  const struct {
    const char* what;
    const fixture::bytes* jpg;
    stage_routine* selector;
    const char* message;  // empty: opened
  } cases[] = {
      {"window decoder", &good, select_huffman_decoder, ""},
      {"plain decoder", &good,
       select_at<kernel_level::plain, select_huffman_decoder>, ""},
      {"no scan before EOI", &no_scan, select_huffman_decoder,
       "Empty JPEG file\n"},
      {"arithmetic frame", &arithmetic, select_huffman_decoder,
       "Arithmetic coding not supported\n"},
  };
  for (const auto& c : cases) {
    std::FILE* f = file_of(*c.jpg);
    {
      message_capture cap;
      test_records r(f);
      select_jpeg_reader(r.st);
      bool failed = false;
      try {
        open_first_scan(r.st, c.selector);
      } catch (const fatal_exit&) {
        failed = true;
      }
      EXPECT_EQ(cap.text(), c.message) << c.what;
      EXPECT_EQ(failed, *c.message != '\0') << c.what;
      if (!failed) {
        EXPECT_EQ(r.st.max_h_sampling, 2) << c.what;
        EXPECT_EQ(r.st.components[0].sample_width, 17) << c.what;
        EXPECT_EQ(r.st.components[1].sample_width, 9) << c.what;
        EXPECT_EQ(r.st.components[1].sample_height, 5) << c.what;
        EXPECT_NE(r.methods.init_entropy_decoder, nullptr) << c.what;
        ASSERT_NE(r.methods.decode_mcu, nullptr) << c.what;
      } else {
        EXPECT_EQ(r.methods.decode_mcu, nullptr) << c.what;
      }
    }
    std::fclose(f);
  }
}

// A selector of the test's own, told apart by the entry it installs: the
// selector passed in is the one that ran.
void stub_decode_mcu(decoder_state&, coef_block*[]) {}
void select_stub_decoder(decoder_state& st) {
  select_huffman_decoder(st);
  st.stage_methods->decode_mcu = stub_decode_mcu;
}

TEST(OpenFirstScan, SelectorPassedInIsTheOneThatRuns) {
  const fixture::bytes jpg = fixture::write_jpeg({});
  decode_mcu_routine* chosen[2] = {};
  stage_routine* selectors[2] = {select_huffman_decoder, select_stub_decoder};
  for (int i = 0; i < 2; i++) {
    std::FILE* f = file_of(jpg);
    {
      test_records r(f);
      select_jpeg_reader(r.st);
      open_first_scan(r.st, selectors[i]);
      chosen[i] = r.methods.decode_mcu;
    }
    std::fclose(f);
  }
  EXPECT_NE(chosen[0], stub_decode_mcu);
  EXPECT_EQ(chosen[1], stub_decode_mcu);
}

}  // namespace
