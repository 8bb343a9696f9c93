#include "decoder/errors.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "memory/memory_manager.h"
#include "tests/support/records.h"

namespace {

TEST(Messages, InstallResetsCountersAndLevels) {
  system_methods sys{};
  sys.verbosity = 4;
  sys.warning_count = 9;
  sys.first_warning_level = 2;
  sys.later_warning_level = 1;
  install_error_methods(sys);
  EXPECT_EQ(sys.fatal_error, fatal_error);
  EXPECT_EQ(sys.emit_trace, emit_trace);
  EXPECT_EQ(sys.verbosity, 0);
  EXPECT_EQ(sys.warning_count, 0);
  EXPECT_EQ(sys.first_warning_level, 0);
  EXPECT_EQ(sys.later_warning_level, 3);
}

TEST(Messages, WarningRule) {
  const struct {
    std::int32_t verbosity;
    const char* printed;  // of three warnings w1, w2, w3
  } cases[] = {
      {0, "w1\n"},  // the first warning prints at any level
      {2, "w1\n"},
      {3, "w1\nw2\nw3\n"},  // later ones from level 3 on
      {5, "w1\nw2\nw3\n"},
  };
  for (const auto& c : cases) {
    test_records r;
    r.sys.verbosity = c.verbosity;
    message_capture cap;
    warn(r.st, "w1");
    warn(r.st, "w%d", 2);
    warn(r.sys, "w%d", 3);
    EXPECT_EQ(cap.text(), c.printed) << c.verbosity;
    EXPECT_EQ(r.sys.warning_count, 3);
  }
}

TEST(Messages, WarningsAreCountedEvenWhenSilent) {
  test_records r;
  r.sys.first_warning_level = 1;  // levels come from the record
  message_capture cap;
  warn(r.st, "quiet");
  EXPECT_EQ(r.sys.warning_count, 1);
  EXPECT_EQ(cap.text(), "");
}

TEST(Messages, TraceRule) {
  test_records r;
  r.sys.verbosity = 2;
  message_capture cap;
  r.sys.message_args[0] = 77;
  trace(r.st, 3, "hidden %d", 5);
  EXPECT_EQ(r.sys.message_args[0], 77);  // arguments stored only if printed
  trace(r.st, 2, "level %d", 2);
  trace(r.sys, 1, "level %d", 1);
  EXPECT_EQ(cap.text(), "level 2\nlevel 1\n");
  EXPECT_TRUE(trace_wanted(r.sys, 2));
  EXPECT_FALSE(trace_wanted(r.sys, 3));
}

TEST(Messages, Formatting) {
  test_records r;
  message_capture cap;
  const struct {
    const char* format;
    std::int32_t args[8];
    const char* printed;
  } cases[] = {
      {"No conversions here",
       {1, 2, 3, 4, 5, 6, 7, 8},
       "No conversions here\n"},
      {"%d only", {-12, 99}, "-12 only\n"},  // unused arguments ignored
      {"%d%d%d%d%d%d%d%d", {1, 2, 3, 4, 5, 6, 7, 8}, "12345678\n"},
      {"[%4u] 0x%02x %x", {7, 10, 255}, "[   7] 0x0a ff\n"},
      {"Corrupt JPEG data: %u extraneous bytes before marker 0x%02x",
       {3, 0xd9},
       "Corrupt JPEG data: 3 extraneous bytes before marker 0xd9\n"},
  };
  for (const auto& c : cases) {
    std::size_t before = cap.text().size();
    std::memcpy(r.sys.message_args, c.args, sizeof(c.args));
    emit_trace(c.format);
    EXPECT_EQ(cap.text().substr(before), c.printed);
  }
}

TEST(Messages, FatalErrorReleasesMemoryAndThrows) {
  test_records r;
  message_capture cap;
  std::int64_t base = memory_bytes_outstanding();
  r.sys.alloc_small(100);
  r.sys.alloc_small_sarray(64, 8);
  r.sys.declare_big_barray(4, 4, 1);
  ASSERT_GT(memory_bytes_outstanding(), base);
  r.sys.message_args[3] = 42;
  EXPECT_THROW(fail(r.st, "Bad thing %d (%d)", 7), fatal_exit);
  EXPECT_EQ(cap.text(), "Bad thing 7 (0)\n");  // unset arguments are 0
  EXPECT_EQ(r.sys.message_args[3], 0);
  EXPECT_EQ(memory_bytes_outstanding(), base);
  // The records stay usable for the next file.
  EXPECT_NE(r.sys.alloc_small(8), nullptr);
}

// ---- utilities --------------------------------------------------------------

TEST(Utilities, RoundUp) {
  EXPECT_EQ(round_up(0, 8), 0);
  EXPECT_EQ(round_up(1, 8), 8);
  EXPECT_EQ(round_up(16, 8), 16);
  EXPECT_EQ(round_up(17, 16), 32);
  EXPECT_EQ(round_up(65535, 32), 65536);
  EXPECT_EQ(round_up(INT32_MAX - 7, 8), INT32_MAX - 7);  // no overflow
}

TEST(Utilities, DuplicateAndClear) {
  sample src_rows[3][11], dst_rows[4][11];
  sample_row src[3], dst[4];
  for (int i = 0; i < 3; i++) {
    src[i] = src_rows[i];
    std::memset(src_rows[i], 10 + i, 11);
  }
  for (int i = 0; i < 4; i++) {
    dst[i] = dst_rows[i];
    std::memset(dst_rows[i], 0, 11);
  }
  duplicate_sample_rows(src, 1, dst, 2, 2, 9);
  EXPECT_EQ(dst[1][0], 0);
  EXPECT_EQ(dst[2][8], 11);
  EXPECT_EQ(dst[2][9], 0);  // column count respected
  EXPECT_EQ(dst[3][0], 12);

  coef_block in[3], out[3] = {};
  for (int b = 0; b < 3; b++)
    for (int k = 0; k < 64; k++) in[b][k] = static_cast<coef>(b * 64 + k);
  duplicate_block_row(in, out, 2);
  EXPECT_EQ(out[1][63], 127);
  EXPECT_EQ(out[2][0], 0);

  unsigned char bytes[13];
  std::memset(bytes, 0xff, sizeof(bytes));
  zero_fill(bytes + 1, 11);
  EXPECT_EQ(bytes[0], 0xff);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[11], 0);
  EXPECT_EQ(bytes[12], 0xff);
}

}  // namespace
