// Resource limits on hostile input: a tiny file that declares a huge image
// ends cleanly with "Insufficient memory (case %d)" when the memory for it
// cannot be had, both from the real heap (the program under ulimit -v) and
// at every single allocation of a whole decode (the memory manager's
// failure hook), with every block released afterwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "frontend/decode.h"
#include "memory/memory_manager.h"
#include "tests/support/in_memory_decode.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/records.h"
#include "tests/support/run_program.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNPIX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNPIX_UNDER_ASAN 1
#endif
#endif

namespace {

using fixture::bytes;
using fixture::jpeg_spec;

// 16x16 YCbCr 4:2:0 whose frame header is then patched to width x height;
// the data covers one MCU, the rest would decode from zero bits.
[[maybe_unused]] bytes declaring(int width, int height) {
  jpeg_spec s;
  s.width = s.height = 16;
  bytes jpg = fixture::write_jpeg(s);
  std::size_t sof = fixture::find_marker(jpg, 0xC0);
  jpg[sof + 5] = static_cast<std::uint8_t>(height >> 8);
  jpg[sof + 6] = static_cast<std::uint8_t>(height);
  jpg[sof + 7] = static_cast<std::uint8_t>(width >> 8);
  jpg[sof + 8] = static_cast<std::uint8_t>(width);
  return jpg;
}

// 65535 x 65535 with the default GIF output and two-pass quantization needs
// three stored planes of 4 GiB each: under a 512 MiB address-space limit the
// first chunk of the first plane cannot be had, and the run ends at once.
TEST(ResourceLimits, HugeDeclaredImageUnderMemoryLimit) {
#ifdef UNPIX_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#else
  scratch_dir dir;
  bytes jpg = declaring(65535, 65535);
  dir.write("huge.jpg", std::string(jpg.begin(), jpg.end()));
  program_result r = run_binary("/bin/sh", "sh", dir.path(),
                                {"-c", "ulimit -v 524288 && exec \"$0\" \"$@\"",
                                 UNPIX_BINARY, "huge.jpg"});
  EXPECT_EQ(r.status, 1);
  const std::string tail = "Insufficient memory (case 3)\n";
  ASSERT_GE(r.err.size(), tail.size()) << r.err;
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
#endif
}

// A progressive grey file declaring 16384 x 8192 whose first scan (DC,
// restart interval of eight block rows, the extent of one 2 MiB page of
// the coefficient store) has one byte of data per interval, then the
// interval's RST marker: each interval writes its first blocks and the
// rest of it keeps its zero coefficients. Under a kilobyte of file must
// not make a 2 MiB page resident for each interval (128 of them, 256 MiB):
// the store gets large pages only for rows written in full, and reading
// the rest maps the shared zero page. The peak resident set of the whole
// program stays far below that.
TEST(ResourceLimits, ScatteredWritesKeepTheStoreSmall) {
  bytes jpg = {0xFF, 0xD8};
  auto segment = [&](std::uint8_t marker, const bytes& payload) {
    const std::size_t length = payload.size() + 2;
    jpg.insert(jpg.end(), {0xFF, marker, static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length)});
    jpg.insert(jpg.end(), payload.begin(), payload.end());
  };
  bytes table(65, 1);
  table[0] = 0;
  segment(0xDB, table);
  segment(0xC2, {8, 0x20, 0x00, 0x40, 0x00, 1, 1, 0x11, 0});  // 8192 x 16384
  bytes dc_table(17 + 1, 0);  // one code of length 1: category 0
  dc_table[1] = 1;
  segment(0xC4, dc_table);
  segment(0xDD, {0x40, 0x00});  // 16384 blocks: eight rows of 2048
  segment(0xDA, {1, 1, 0x00, 0, 0, 0});
  for (int i = 0; i < 128; i++)
    jpg.insert(jpg.end(),
               {0x00, 0xFF, static_cast<std::uint8_t>(0xD0 + i % 8)});
  ASSERT_LT(jpg.size(), 1024u);
  scratch_dir dir;
  dir.write("scattered.jpg", std::string(jpg.begin(), jpg.end()));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int input = open(dir.file("scattered.jpg").c_str(), O_RDONLY);
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(input, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execl(UNPIX_BINARY, "unpix", "-P", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  int wstatus = 0;
  struct rusage usage = {};
  ASSERT_EQ(wait4(pid, &wstatus, 0, &usage), pid);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  EXPECT_LT(usage.ru_maxrss, 96 * 1024) << "KiB";  // the store: 256 MiB
}

// Every get_memory call of a whole decode is made to fail in turn: each
// run ends with status 1 and the memory manager's message, and leaves no
// block behind, nor any state that changes the next decode of the process
// (a sequential file decoded after each failure gives its usual output;
// a progressive decode that failed during the replay of its store once
// left the replay switched on). The sweep ends with the first count that
// lets the decode through.
TEST(ResourceLimits, EveryAllocationMayFail) {
  jpeg_spec multi_scan;
  multi_scan.source = fixture::make_test_image(24, 16, 3);
  multi_scan.restart_interval = 1;
  multi_scan.scans = {{{0}}, {{1, 2}}};
  jpeg_spec single;
  single.source = fixture::make_test_image(24, 16, 3);
  jpeg_spec progressive;
  progressive.source = fixture::make_test_image(24, 16, 3);
  progressive.sof_marker = 0xC2;
  progressive.scans = fixture::successive_script(3);

  struct sweep {
    const char* name;
    jpeg_spec spec;
    option_settings settings;
  };
  option_settings gif_two_pass_smoothed;  // defaults: GIF, two-pass
  gif_two_pass_smoothed.requested_colors = 256;
  gif_two_pass_smoothed.want_block_smoothing = 1;
  option_settings ppm;
  ppm.output_format = file_format::ppm;
  option_settings targa_one_pass;
  targa_one_pass.output_format = file_format::targa;
  targa_one_pass.requested_colors = 16;
  targa_one_pass.want_two_pass = 0;
  const sweep sweeps[] = {
      {"stored, two-pass, smoothing, GIF", multi_scan, gif_two_pass_smoothed},
      {"direct, PPM", single, ppm},
      {"direct, one-pass, Targa", single, targa_one_pass},
      {"coefficient driver, GIF", progressive, gif_two_pass_smoothed},
      {"coefficient driver, PPM", progressive, ppm},
  };
  const bytes next_jpg = fixture::write_jpeg(single);
  const fixture::decoded next_usual = fixture::decode_in_memory(next_jpg, ppm);
  ASSERT_EQ(next_usual.status, 0);

  for (const sweep& s : sweeps) {
    const bytes jpg = fixture::write_jpeg(s.spec);
    const std::int64_t base = memory_bytes_outstanding();
    int n = 0;
    for (; n < 5000; n++) {
      std::FILE* in =
          fmemopen(const_cast<std::uint8_t*>(jpg.data()), jpg.size(), "rb");
      std::FILE* out = std::tmpfile();
      ASSERT_TRUE(in && out);
      message_capture cap;
      memory_fail_after(n);
      int status = decode_stream(in, out, s.settings);
      memory_fail_after(-1);
      std::fclose(in);
      std::fclose(out);
      EXPECT_EQ(memory_bytes_outstanding(), base) << s.name << ", call " << n;
      if (status == 0) break;
      const std::string text = cap.text();
      EXPECT_TRUE(text == "Insufficient memory (case 1)\n" ||
                  text == "Insufficient memory (case 3)\n" ||
                  text == "Insufficient memory (case 4)\n")
          << s.name << ", call " << n << ": " << text;
      const fixture::decoded next = fixture::decode_in_memory(next_jpg, ppm);
      ASSERT_EQ(next.status, 0) << s.name << ", call " << n;
      ASSERT_EQ(next.output, next_usual.output) << s.name << ", call " << n;
    }
    EXPECT_GT(n, 5) << s.name;
    EXPECT_LT(n, 5000) << s.name << ": never decoded";
  }
}

}  // namespace
