#include "memory/memory_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "memory/system_memory.h"
#include "tests/support/records.h"

namespace {

// Records with the manager installed, captured messages, and the test
// hooks put back whatever a test does.
class MemoryManager : public testing::Test {
 protected:
  ~MemoryManager() override {
    memory_fail_after(-1);
    memory_set_chunk_limit(0);
  }
  // Runs a call that must end in a fatal error and returns its message.
  std::string fatal_message(const std::function<void()>& call) {
    std::size_t before = cap.text().size();
    EXPECT_THROW(call(), fatal_exit);
    return cap.text().substr(before);
  }

  test_records r;
  system_methods& sys = r.sys;
  message_capture cap;
  std::int64_t base_bytes = memory_bytes_outstanding();
  std::int64_t base_blocks = memory_blocks_outstanding();
};

TEST_F(MemoryManager, BogusRequestsAreFatal) {
  int local = 0;
  struct bogus_case {
    const char* message;
    std::function<void()> call;
  };
  const bogus_case cases[] = {
      {"Bogus free_small request\n",  // never handed out
       [&] { sys.free_small(&local); }},
      {"Bogus free_small request\n",  // freed twice
       [&] {
         void* p = sys.alloc_small(8);
         sys.free_small(p);
         sys.free_small(p);
       }},
      {"Bogus free_small_sarray request\n",
       [&] {
         sample_array a = sys.alloc_small_sarray(16, 3);
         sys.free_small_sarray(a);
         sys.free_small_sarray(a);
       }},
      {"Bogus free_small_barray request\n",
       [&] {
         block_array a = sys.alloc_small_barray(2, 3);
         sys.free_small_barray(a);
         sys.free_small_barray(a);
       }},
      {"Bogus free_small_sarray request\n",  // a block array on the wrong list
       [&] {
         block_array a = sys.alloc_small_barray(2, 3);
         sys.free_small_sarray(reinterpret_cast<sample_array>(a));
       }},
      {"Bogus free_big_sarray request\n",
       [&] {
         big_sarray a = sys.declare_big_sarray(8, 8, 1);
         sys.free_big_sarray(a);
         sys.free_big_sarray(a);
       }},
      {"Bogus free_big_barray request\n",
       [&] {
         big_barray a = sys.declare_big_barray(8, 8, 1);
         sys.free_big_barray(a);
         sys.free_big_barray(a);
       }},
      {"Bogus access_big_sarray request\n",  // not realized
       [&] { sys.access_big_sarray(sys.declare_big_sarray(8, 8, 1), 0, 0); }},
      {"Bogus access_big_barray request\n",
       [&] { sys.access_big_barray(sys.declare_big_barray(8, 8, 1), 0, 1); }},
  };
  for (const bogus_case& c : cases) {
    EXPECT_EQ(fatal_message(c.call), c.message);
    // The error exit released everything, including the objects the case
    // obtained before failing.
    EXPECT_EQ(memory_bytes_outstanding(), base_bytes) << c.message;
    EXPECT_EQ(memory_blocks_outstanding(), base_blocks) << c.message;
  }
}

TEST_F(MemoryManager, SizesThatCannotBeMet) {
  struct size_case {
    const char* message;
    std::function<void()> call;
  };
  const size_case cases[] = {
      {"Image too wide for this implementation\n",
       [&] { sys.alloc_small_sarray(1000000001, 1); }},
      {"Image too wide for this implementation\n",
       [&] { sys.alloc_small_barray(7812501, 1); }},
      {"Image too wide for this implementation\n",  // width x 128 is 2^32
       [&] { sys.alloc_small_barray(33554432, 1); }},
      {"Image too wide for this implementation\n",
       [&] { sys.alloc_small_sarray(0, 1); }},
      {"Image too wide for this implementation\n",
       [&] { sys.alloc_small_sarray(-1, 1); }},
      {"Insufficient memory (case 1)\n",  // header would wrap around
       [&] { sys.alloc_small(SIZE_MAX - 4); }},
      {"Insufficient memory (case 1)\n",
       [&] { sys.alloc_bulk(SIZE_MAX / 2 + 1); }},
      {"Insufficient memory (case 1)\n",
       [&] { sys.alloc_small_sarray(8, -1); }},
      {"Insufficient memory (case 1)\n",
       [&] {
         memory_fail_after(0);
         sys.alloc_small(16);
       }},
      {"Insufficient memory (case 3)\n",  // the header succeeds, the rows not
       [&] {
         memory_fail_after(1);
         sys.alloc_small_sarray(16, 4);
       }},
      {"Insufficient memory (case 4)\n",
       [&] {
         memory_fail_after(1);
         sys.alloc_small_barray(2, 4);
       }},
  };
  for (const size_case& c : cases) {
    EXPECT_EQ(fatal_message(c.call), c.message);
    memory_fail_after(-1);
    EXPECT_EQ(memory_bytes_outstanding(), base_bytes) << c.message;
  }
}

TEST_F(MemoryManager, WidestRowsStillFitOneChunk) {
  // Zero rows: only the header is obtained, whatever the width.
  sample_array s = sys.alloc_small_sarray(1000000000, 0);
  block_array b = sys.alloc_small_barray(7812500, 0);
  EXPECT_EQ(memory_blocks_outstanding(), base_blocks + 2);
  sys.free_small_sarray(s);
  sys.free_small_barray(b);
  EXPECT_EQ(memory_blocks_outstanding(), base_blocks);
  EXPECT_EQ(memory_bytes_outstanding(), base_bytes);
}

TEST_F(MemoryManager, RowsAreCutIntoChunks) {
  memory_set_chunk_limit(100);  // 10 rows of 10 samples per chunk
  sample_array a = sys.alloc_small_sarray(10, 35);
  EXPECT_EQ(memory_blocks_outstanding(), base_blocks + 1 + 4);
  for (int i = 0; i < 35; i++) std::memset(a[i], i, 10);
  for (int i = 0; i < 35; i++) {
    if (i % 10 != 0) {
      EXPECT_EQ(a[i], a[i - 1] + 10) << i;  // same chunk
    }
    EXPECT_EQ(a[i][9], i);
  }
  sys.free_small_sarray(a);
  EXPECT_EQ(memory_bytes_outstanding(), base_bytes);

  memory_set_chunk_limit(600);  // two rows of 2 blocks (256 bytes) per chunk
  block_array b = sys.alloc_small_barray(2, 5);
  EXPECT_EQ(memory_blocks_outstanding(), base_blocks + 1 + 3);
  EXPECT_EQ(b[1], b[0] + 2);
  EXPECT_EQ(b[3], b[2] + 2);
  b[4][1][63] = 7;
  sys.free_small_barray(b);
  EXPECT_EQ(memory_bytes_outstanding(), base_bytes);
}

TEST_F(MemoryManager, ReleaseAfterAPartialAllocation) {
  memory_set_chunk_limit(100);
  memory_fail_after(3);  // the header and two of the four chunks
  EXPECT_EQ(fatal_message([&] { sys.alloc_small_sarray(10, 35); }),
            "Insufficient memory (case 3)\n");
  EXPECT_EQ(memory_bytes_outstanding(), base_bytes);
  EXPECT_EQ(memory_blocks_outstanding(), base_blocks);
}

TEST_F(MemoryManager, ReleaseAllFreesEveryList) {
  sys.alloc_small(10);
  sys.alloc_bulk(1000);
  sys.alloc_small_sarray(20, 3);
  sys.alloc_small_barray(3, 2);
  sys.declare_big_sarray(30, 5, 1);
  sys.declare_big_barray(4, 6, 2);
  sys.realize_big_arrays(0, 0, 0);
  sys.declare_big_sarray(30, 5, 1);  // declared late: never realized
  EXPECT_GT(memory_bytes_outstanding(), base_bytes);
  std::int64_t peak = memory_peak_bytes();
  sys.release_all();
  EXPECT_EQ(memory_bytes_outstanding(), base_bytes);
  EXPECT_EQ(memory_blocks_outstanding(), base_blocks);
  EXPECT_EQ(memory_peak_bytes(), peak);
  sys.release_all();  // nothing left: harmless
  EXPECT_EQ(memory_bytes_outstanding(), base_bytes);
}

TEST_F(MemoryManager, SmallObjectsKeepHeapAlignment) {
  for (std::size_t n : {1, 3, 17, 100}) {
    auto address = reinterpret_cast<std::uintptr_t>(sys.alloc_small(n));
    EXPECT_EQ(address % alignof(std::max_align_t), 0u) << n;
  }
}

TEST_F(MemoryManager, BigArrayAccessWindow) {
  big_sarray s = sys.declare_big_sarray(4, 10, 2);
  big_barray b = sys.declare_big_barray(3, 6, 3);
  sys.realize_big_arrays(100, 2, 50);
  sample_array first = sys.access_big_sarray(s, 0, 1);
  for (int row = 0; row < 10; row++) first[row][3] = static_cast<sample>(row);
  sample_array last = sys.access_big_sarray(s, 8, 0);  // rows_total - unit
  EXPECT_EQ(last, first + 8);
  EXPECT_EQ(last[1][3], 9);
  EXPECT_EQ(sys.access_big_barray(b, 3, 0), sys.access_big_barray(b, 0, 1) + 3);

  const struct {
    std::int32_t first_row;
    const char* message;
  } bad_rows[] = {
      {9, "Bogus access_big_sarray request\n"},  // one row past the end
      {-1, "Bogus access_big_sarray request\n"},
      {INT32_MAX, "Bogus access_big_sarray request\n"},  // no wrap-around
  };
  for (const auto& c : bad_rows) {
    // Each failure releases everything, so declare afresh.
    big_sarray t = sys.declare_big_sarray(4, 10, 2);
    sys.realize_big_arrays(0, 0, 0);
    EXPECT_EQ(fatal_message([&] { sys.access_big_sarray(t, c.first_row, 0); }),
              c.message);
  }
  big_barray t = sys.declare_big_barray(3, 6, 3);
  sys.realize_big_arrays(0, 0, 0);
  EXPECT_EQ(fatal_message([&] { sys.access_big_barray(t, 4, 1); }),
            "Bogus access_big_barray request\n");
}

TEST_F(MemoryManager, ZeroRowBigArrayAndRealizingNothing) {
  sys.realize_big_arrays(1000, 1000, 1000);  // nothing declared: no effect
  EXPECT_EQ(memory_blocks_outstanding(), base_blocks);
  big_sarray s = sys.declare_big_sarray(5, 0, 1);
  big_sarray t = sys.declare_big_sarray(5, 3, 1);
  sys.realize_big_arrays(0, 0, 0);
  sys.access_big_sarray(t, 2, 1)[0][4] = 1;
  sys.free_big_sarray(s);
  sys.free_big_sarray(t);
  EXPECT_EQ(memory_blocks_outstanding(), base_blocks);
}

// Whether the mapping that holds the address is one asked for in large
// pages (flag "hg" in /proc/self/smaps); nullopt when that cannot be read.
std::optional<bool> large_pages_asked(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) return std::nullopt;
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long first = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &first, &end) == 2 &&
        line.find(' ') > line.find('-')) {
      inside = address >= first && address < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.find(" hg") != std::string::npos;
    }
  }
  return std::nullopt;
}

// A block array of 8 MiB (rows of 128 KiB, sixteen to a 2 MiB page) gets
// large pages only for the 2 MiB pages that the rows it is told about lie
// in, and all of them once told about every row.
TEST_F(MemoryManager, LargePagesOnlyWhereRowsAreExpectedInFull) {
  big_barray b = sys.declare_big_barray(1024, 64, 1);
  sys.realize_big_arrays(0, 0, 0);
  auto page = [&](int n) {  // the first row of 2 MiB page n
    return static_cast<const void*>(sys.access_big_barray(b, 16 * n, 0)[0]);
  };
  if (!large_pages_asked(page(0))) GTEST_SKIP() << "no /proc/self/smaps";
  for (int n = 0; n < 4; n++) EXPECT_FALSE(*large_pages_asked(page(n))) << n;
  sys.expect_full_barray_rows(b, 0, 1);
  sys.expect_full_barray_rows(b, 31, 2);  // rows 31 and 32: pages 1 and 2
  EXPECT_TRUE(*large_pages_asked(page(0)));
  EXPECT_TRUE(*large_pages_asked(page(1)));
  EXPECT_TRUE(*large_pages_asked(page(2)));
  EXPECT_FALSE(*large_pages_asked(page(3)));
  sys.expect_full_barray_rows(b, 0, 64);
  EXPECT_TRUE(*large_pages_asked(page(3)));
  sys.free_big_barray(b);
}

// A zeroed block asked for in large pages gets them for its whole 2 MiB
// pages only: the last page, which the block ends inside, would be backed
// as a whole by its first write.
TEST(SystemMemory, PartialLastPageKeepsSmallPages) {
  constexpr std::size_t two_mib = std::size_t{1} << 21;
  auto* block =
      static_cast<unsigned char*>(get_zeroed_memory(2 * two_mib + 4096));
  ASSERT_NE(block, nullptr);
  if (!large_pages_asked(block)) {
    release_zeroed_memory(block, 2 * two_mib + 4096);
    GTEST_SKIP() << "no /proc/self/smaps";
  }
  EXPECT_TRUE(*large_pages_asked(block));
  EXPECT_TRUE(*large_pages_asked(block + two_mib));
  EXPECT_FALSE(*large_pages_asked(block + 2 * two_mib));
  release_zeroed_memory(block, 2 * two_mib + 4096);
}

TEST_F(MemoryManager, BigArraysStartOutZero) {
  // The heap gets back blocks of exactly the sizes asked for below, full of
  // non-zero bytes, so that a buffer taken from them unzeroed would show.
  // The chunk limit cuts the sample array into several chunks, the last
  // one short.
  memory_set_chunk_limit(3 * 1000);
  for (int round = 0; round < 2; round++) {
    sample_array dirty = sys.alloc_small_sarray(1000, 7);
    for (int r = 0; r < 7; r++) std::memset(dirty[r], 0xA5, 1000);
    block_array dirty_blocks = sys.alloc_small_barray(3, 4);
    for (int r = 0; r < 4; r++) std::memset(dirty_blocks[r], 0x5A, 3 * 128);
    sys.free_small_sarray(dirty);
    sys.free_small_barray(dirty_blocks);

    big_sarray s = sys.declare_big_sarray(1000, 7, 1);
    big_barray b = sys.declare_big_barray(3, 4, 2);
    sys.realize_big_arrays(0, 0, 0);
    for (int row = 0; row < 7; row++) {
      sample_row r = sys.access_big_sarray(s, row, 0)[0];
      for (int x = 0; x < 1000; x++)
        ASSERT_EQ(r[x], 0) << "sample row " << row << " column " << x;
    }
    for (int row = 0; row < 4; row += 2)
      for (int i = 0; i < 2; i++) {
        const coef* c = sys.access_big_barray(b, row, 1)[i][0];
        for (int k = 0; k < 3 * 64; k++)
          ASSERT_EQ(c[k], 0) << "block row " << row + i << " value " << k;
      }
    // Written and freed, the buffers dirty the heap for the next round.
    for (int row = 0; row < 7; row++)
      std::memset(sys.access_big_sarray(s, row, 1)[0], 0xC3, 1000);
    sys.free_big_sarray(s);
    sys.free_big_barray(b);
  }
  EXPECT_EQ(memory_blocks_outstanding(), base_blocks);
}

TEST(MemoryPeak, FollowsOutstandingBytes) {
  test_records fresh;  // set-up restarts the peak
  std::int64_t start = memory_bytes_outstanding();
  EXPECT_EQ(memory_peak_bytes(), start);
  sample_array a = fresh.sys.alloc_small_sarray(1000, 10);
  std::int64_t high = memory_bytes_outstanding();
  EXPECT_GE(high - start, 10000);
  fresh.sys.free_small_sarray(a);
  EXPECT_EQ(memory_bytes_outstanding(), start);
  EXPECT_EQ(memory_peak_bytes(), high);
}

}  // namespace
