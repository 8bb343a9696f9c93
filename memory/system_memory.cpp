// System memory interface: heap blocks, the memory limit and JPEGMEM.

#include "memory/system_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "decoder/errors.h"
#include "decoder/memory_setting.h"

namespace {

struct system_memory_state {
  system_methods* sys = nullptr;
};
system_memory_state sm;

}  // namespace

void* get_memory(std::size_t byte_count) {
  if (byte_count == 0) return nullptr;
  return std::malloc(byte_count);
}

void release_memory(void* block) { std::free(block); }

void* get_zeroed_memory(std::size_t byte_count) {
  if (byte_count == 0) return nullptr;
  void* block = std::calloc(1, byte_count);
#ifdef MADV_HUGEPAGE
  // A large block (fresh pages) is asked for in 2 MiB pages: an image
  // stored in it then takes one page fault per 2 MiB instead of per 4 KiB.
  // Only advice: the bytes and their zero start are the same either way.
  constexpr std::uintptr_t huge = std::uintptr_t{1} << 21;
  if (block != nullptr && byte_count >= 2 * huge) {
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (at + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (at + byte_count) & ~(huge - 1);
    if (last > first)
      madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
  return block;
}

std::int64_t memory_headroom(std::int64_t, std::int64_t max_bytes) {
  return max_bytes;
}

void start_backing_store(backing_store_info*, std::int64_t) {
  fail(*sm.sys, "Backing store not supported");
}

void init_system_memory(system_methods& sys) {
  sm = {};
  sm.sys = &sys;
  sys.memory_cap = 0;
}

void term_system_memory() {}

void read_memory_limit(system_methods& sys) {
  const char* text = std::getenv("JPEGMEM");
  if (!text) return;
  // An unparsable value is ignored without a message.
  parse_memory_setting(text, sys.memory_cap);
}
