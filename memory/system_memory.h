// System memory interface: the only place where the memory manager meets
// the platform. Blocks come from the heap (large zeroed ones straight from
// the system's page mappings), every request for available
// memory is answered in full, and backing store is not supported. Also
// sets up the memory limit (memory_cap) and reads JPEGMEM. State: the
// current system_methods record, used for the backing-store error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/state.h"

// Backing store of one big array. Only a system interface with backing
// store fills the operations; this one never does.
struct backing_store_info {
  void (*load_from_backing_store)(backing_store_info* info, void* buffer,
                                  std::int64_t offset,
                                  std::int64_t byte_count) = nullptr;
  void (*save_to_backing_store)(backing_store_info* info, void* buffer,
                                std::int64_t offset,
                                std::int64_t byte_count) = nullptr;
  void (*end_backing_store)(backing_store_info* info) = nullptr;
};

// The heap; null when it cannot supply the block (or for 0 bytes).
void* get_memory(std::size_t byte_count);
void release_memory(void* block);

// Like get_memory, but every byte of the block is zero. Large blocks
// (4 MiB on) are fresh pages of their own, on 2 MiB boundaries, that the
// system zeroes on first touch, so nothing writes them twice; with
// large_pages they are asked for in 2 MiB pages at once. Smaller blocks
// come from calloc. Released with release_zeroed_memory and the same byte
// count.
void* get_zeroed_memory(std::size_t byte_count, bool large_pages = true);
void release_zeroed_memory(void* block, std::size_t byte_count);

// Asks for 2 MiB pages behind the bytes offset..offset + count of a large
// zeroed block (byte_count as obtained), and behind the rest of the 2 MiB
// pages they lie in. Gives the offset up to which the advice now holds
// (the end of the last such page, or of the block), 0 for a block too
// small to be mapped on its own, which it leaves alone. A 2 MiB page is
// backed as a whole from its first write on, so advice is for bytes that
// are about to be written in full.
std::size_t advise_large_pages(void* block, std::size_t byte_count,
                               std::size_t offset, std::size_t count);

// Bytes that may be used, between the minimum and maximum wanted: always
// the maximum.
std::int64_t memory_headroom(std::int64_t min_bytes, std::int64_t max_bytes);

// Fails with "Backing store not supported"; never returns.
void start_backing_store(backing_store_info* info, std::int64_t total_bytes);

// Makes the record current and sets memory_cap to 0.
void init_system_memory(system_methods& sys);
void term_system_memory();

// JPEGMEM, read by parse_memory_setting (decoder/memory_setting.h):
// thousands of bytes, or millions with an "m"/"M" suffix. An
// unparsable value, or one whose byte count leaves the 32-bit signed range,
// leaves memory_cap unchanged.
void read_memory_limit(system_methods& sys);
