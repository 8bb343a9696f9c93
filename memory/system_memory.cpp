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

namespace {

// Zeroed blocks from two 2 MiB pages on are mapped on their own: fresh
// pages, zero until first touched, that nothing here touches, so what no
// one writes stays unbacked. The mapping starts on a 2 MiB boundary and
// covers whole 2 MiB pages, which the system is asked to back with 2 MiB
// pages (at once, or part by part through advise_large_pages), so that an
// image stored in the block takes one page fault per 2 MiB instead of per
// 4 KiB; each such page is backed as a whole from its first write on. The
// last 2 MiB page, when the block ends inside it, stays in small pages.
constexpr std::size_t huge_page = std::size_t{1} << 21;
constexpr std::size_t mapped_from = 2 * huge_page;

std::size_t mapped_length(std::size_t byte_count) {
  return (byte_count + huge_page - 1) & ~(huge_page - 1);
}

}  // namespace

void* get_zeroed_memory(std::size_t byte_count, bool large_pages) {
  if (byte_count == 0) return nullptr;
  if (byte_count < mapped_from) return std::calloc(1, byte_count);
  if (byte_count > SIZE_MAX - 2 * huge_page) return nullptr;
  const std::size_t length = mapped_length(byte_count);
  // One 2 MiB page more than needed, to find the boundary in; the parts
  // before and after the aligned block go back at once.
  void* raw = mmap(nullptr, length + huge_page, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t first = (at + huge_page - 1) & ~(huge_page - 1);
  if (first > at) munmap(raw, first - at);
  const std::uintptr_t end = first + length;
  if (at + length + huge_page > end)
    munmap(reinterpret_cast<void*>(end), at + length + huge_page - end);
  void* block = reinterpret_cast<void*>(first);
  if (large_pages) advise_large_pages(block, byte_count, 0, byte_count);
  return block;
}

std::size_t advise_large_pages(void* block, std::size_t byte_count,
                               std::size_t offset, std::size_t count) {
  if (byte_count < mapped_from || offset >= byte_count) return 0;
  // Whole 2 MiB pages of the mapping, which starts on a boundary and ends
  // on one.
  const std::size_t first = offset & ~(huge_page - 1);
  const std::size_t end =
      mapped_length(count > byte_count - offset ? byte_count : offset + count);
  // The block's last, partial 2 MiB page keeps small pages: backed as a
  // whole it would hold up to 2 MiB that nothing uses.
  const std::size_t whole_pages_end = byte_count & ~(huge_page - 1);
  const std::size_t advised_end = end < whole_pages_end ? end : whole_pages_end;
#ifdef MADV_HUGEPAGE
  // Only advice: the bytes and their zero start are the same either way.
  if (advised_end > first)
    madvise(static_cast<unsigned char*>(block) + first, advised_end - first,
            MADV_HUGEPAGE);
#else
  (void)advised_end;
#endif
  return end < byte_count ? end : byte_count;
}

void release_zeroed_memory(void* block, std::size_t byte_count) {
  if (!block) return;
  if (byte_count < mapped_from) {
    std::free(block);
    return;
  }
  munmap(block, mapped_length(byte_count));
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
