// Shared pieces of the fuzz targets: a discarding output sink, a quiet
// message stream, and a bound on the declared image size so that a tiny
// input cannot ask for hours of decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "decoder/errors.h"

namespace fuzz {

inline std::FILE* null_sink() {
  static std::FILE* sink = std::fopen("/dev/null", "wb");
  return sink;
}

inline void quiet_messages() {
  static bool done = false;
  if (!done) {
    set_message_stream(null_sink());
    done = true;
  }
}

// True when the data may ask for more decoding work than the targets are
// willing to do: some SOF segment declares more pixels than the bound, or
// the pixels times the number of scans (each scan of a multi-scan file
// decodes a whole plane, from zero bits if need be) exceed it. Decoding
// time grows with that product, which is fine for the program but not for
// a fuzzer's time budget.
inline bool declares_huge_image(const std::uint8_t* data, std::size_t size) {
  constexpr std::uint64_t max_work = 1u << 20;
  std::uint64_t pixels = 0;
  std::uint64_t scans = 0;
  for (std::size_t i = 0; i + 1 < size; i++) {
    if (data[i] != 0xFF) continue;
    std::uint8_t code = data[i + 1];
    if (code == 0xDA) scans++;
    if (i + 8 >= size || code < 0xC0 || code > 0xCF || code == 0xC4 ||
        code == 0xC8 || code == 0xCC)
      continue;
    std::uint64_t height = (data[i + 5] << 8) | data[i + 6];
    std::uint64_t width = (data[i + 7] << 8) | data[i + 8];
    if (width * height > pixels) pixels = width * height;
  }
  return pixels > max_work || pixels * (scans ? scans : 1) > max_work;
}

// An input stream over the bytes (an empty input reads as end of file).
inline std::FILE* open_bytes(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::fopen("/dev/null", "rb");
  return fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
}

}  // namespace fuzz
