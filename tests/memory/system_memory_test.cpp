#include "memory/system_memory.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tests/support/records.h"

namespace {

// Sets JPEGMEM (or removes it for null) and puts the old value back.
class jpegmem_setting {
 public:
  explicit jpegmem_setting(const char* value) {
    if (const char* old = std::getenv("JPEGMEM")) saved_ = old, had_ = true;
    if (value)
      setenv("JPEGMEM", value, 1);
    else
      unsetenv("JPEGMEM");
  }
  ~jpegmem_setting() {
    if (had_)
      setenv("JPEGMEM", saved_.c_str(), 1);
    else
      unsetenv("JPEGMEM");
  }

 private:
  std::string saved_;
  bool had_ = false;
};

constexpr std::int32_t untouched = 12345;

struct limit_case {
  const char* value;  // null: variable not set
  std::int32_t cap;
};

const limit_case limit_cases[] = {
    {nullptr, untouched},
    {"500", 500000},   // thousands of bytes
    {"500K", 500000},  // "k"/"K" is ignored like any other suffix
    {"500k", 500000},
    {"2M", 2000000},  // millions
    {"2m", 2000000},
    {"7 M", 7000},    // the suffix is the very next character
    {"  42", 42000},  // leading blanks, as "%ld" skips them
    {"0", 0},
    {"-3", -3000},
    {"12junk", 12000},
    {"abc", untouched},  // no digits: ignored
    {"", untouched},
    {"-", untouched},
    {"2147483", 2147483000},  // largest that fits in 32 bits
    {"2147484", untouched},   // the byte count would leave the int32 range
    {"-2147483", -2147483000},
    {"-2147484", untouched},
    {"2147M", 2147000000},
    {"2148M", untouched},
    {"99999999999999999999", untouched},  // does not even fit in a long
    {"9223372036854775807", untouched},
};

TEST(SystemMemory, ReadMemoryLimitParsesJpegmem) {
  for (const limit_case& c : limit_cases) {
    jpegmem_setting env(c.value);
    system_methods sys{};
    sys.memory_cap = untouched;
    read_memory_limit(sys);
    EXPECT_EQ(sys.memory_cap, c.cap) << (c.value ? c.value : "(unset)");
  }
}

TEST(SystemMemory, SetUpClearsTheLimitBeforeReadingJpegmem) {
  jpegmem_setting env("4m");
  test_records r;  // installs the memory manager
  EXPECT_EQ(r.sys.memory_cap, 4000000);
  jpegmem_setting unset(nullptr);
  init_system_memory(r.sys);
  EXPECT_EQ(r.sys.memory_cap, 0);
}

TEST(SystemMemory, HeadroomIsAlwaysTheMaximum) {
  EXPECT_EQ(memory_headroom(10, 20), 20);
  EXPECT_EQ(memory_headroom(0, INT64_MAX), INT64_MAX);
}

TEST(SystemMemory, BackingStoreIsNotSupported) {
  test_records r;
  message_capture cap;
  backing_store_info info;
  EXPECT_THROW(start_backing_store(&info, 1000), fatal_exit);
  EXPECT_EQ(cap.text(), "Backing store not supported\n");
}

TEST(SystemMemory, ZeroBytesIsAFailedRequest) {
  EXPECT_EQ(get_memory(0), nullptr);
  void* p = get_memory(1);
  ASSERT_NE(p, nullptr);
  release_memory(p);
}

// Zeroed blocks below, at and above the size from which they are mapped
// on their own in 2 MiB pages, with ends on and off those pages: every
// byte starts at zero and keeps what is written to it, and a mapped block
// starts on a 2 MiB boundary.
TEST(SystemMemory, ZeroedBlocksAreZeroAndWritable) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  const std::size_t sizes[] = {1,           4095,           4 * mib - 1,
                               4 * mib,     4 * mib + 4097, 9 * mib + 123,
                               16 * mib};
  for (std::size_t size : sizes) {
    auto* block = static_cast<std::uint8_t*>(get_zeroed_memory(size));
    ASSERT_NE(block, nullptr) << size;
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < size; i++) nonzero += block[i] != 0;
    EXPECT_EQ(nonzero, 0u) << size;
    for (std::size_t i = 0; i < size; i++)
      block[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < size; i++)
      wrong += block[i] != static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_EQ(wrong, 0u) << size;
    if (size >= 4 * mib) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % (2 * mib), 0u)
          << size;
    }
    release_zeroed_memory(block, size);
  }
}

}  // namespace
