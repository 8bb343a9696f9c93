// Input byte source: refills, the fake EOI at end of file, push-back.

#include "input/source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/records.h"

namespace {

std::FILE* file_with(const std::string& bytes) {
  std::FILE* f = std::tmpfile();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::rewind(f);
  return f;
}

TEST(InputSource, RefillsThenSuppliesFakeEoiAtEachEnd) {
  std::string bytes(4096 + 3, '\0');
  for (std::size_t i = 0; i < bytes.size(); i++)
    bytes[i] = static_cast<char>(i * 7);
  std::FILE* f = file_with(bytes);
  message_capture capture;
  {
    test_records r(f);
    for (std::size_t i = 0; i < bytes.size(); i++)
      ASSERT_EQ(fetch_byte(r.st), static_cast<unsigned char>(bytes[i])) << i;
    EXPECT_EQ(r.sys.warning_count, 0);
    // Every refill at end of file warns and yields 0xFF 0xD9 once more.
    for (int round = 1; round <= 2; round++) {
      EXPECT_EQ(fetch_byte(r.st), 0xFF);
      EXPECT_EQ(fetch_byte(r.st), 0xD9);
      EXPECT_EQ(r.sys.warning_count, round);
    }
  }
  // The second warning prints only from trace level 3.
  EXPECT_EQ(capture.text(), "Premature EOF in JPEG file\n");
  std::fclose(f);
}

TEST(InputSource, PushBackAcrossRefillBoundary) {
  // The 0xFF is the last byte of the first refill, the code the first byte
  // of the second: the pair goes back into the push-back room.
  std::string bytes(4095, '\x11');
  bytes += "\xFF\xD5\x42";
  std::FILE* f = file_with(bytes);
  test_records r(f);
  for (int i = 0; i < 4095; i++) fetch_byte(r.st);
  ASSERT_EQ(fetch_byte(r.st), 0xFF);
  ASSERT_EQ(fetch_byte(r.st), 0xD5);
  push_back_marker(r.st, 0xD5);
  EXPECT_EQ(r.st.inbuf_next, r.st.inbuf + 3);
  EXPECT_EQ(fetch_byte(r.st), 0xFF);
  EXPECT_EQ(fetch_byte(r.st), 0xD5);
  EXPECT_EQ(fetch_byte(r.st), 0x42);
  EXPECT_EQ(r.sys.warning_count, 0);
  std::fclose(f);
}

}  // namespace
