// Memory manager queries and test hooks. The manager itself is installed
// with install_memory_methods (decoder/selectors.h) and reached only
// through system_methods; this header lets tests and benchmarks watch the
// heap traffic and provoke a failed allocation. The counters cover every
// block the manager obtained with get_memory (hidden headers included) and
// survive from one record to the next; the peak restarts at set-up.
#pragma once

#include <cstdint>

// Bytes and blocks obtained from get_memory and not yet released.
std::int64_t memory_bytes_outstanding();
std::int64_t memory_blocks_outstanding();
// Largest value of memory_bytes_outstanding since install_memory_methods.
std::int64_t memory_peak_bytes();

// Lets the next `successful_calls` requests to get_memory succeed and makes
// every later one fail as if the heap were exhausted; a negative count
// turns the failure off again.
void memory_fail_after(std::int64_t successful_calls);

// Largest chunk of a two-dimensional array, normally 1,000,000,000 bytes; a
// smaller limit makes small arrays span several chunks. 0 restores the
// normal limit.
void memory_set_chunk_limit(std::uint32_t bytes);
