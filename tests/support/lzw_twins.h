// The GIF LZW compressor and its plain twin side by side, for the tests and
// the differential fuzz target: both fed the same stream in the same
// pieces, each collecting its sub-block bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "writers/lzw.h"

namespace lzw_twins {

using bytes = std::vector<std::uint8_t>;

inline void append(void* context, const std::uint8_t* blocks,
                   std::size_t size) {
  static_cast<bytes*>(context)->insert(static_cast<bytes*>(context)->end(),
                                       blocks, blocks + size);
}

// Both compressors over the same stream, fed in pieces of the given sizes
// (cycled; a 0 makes an empty call); returns {fast, plain}.
struct twin_output {
  bytes fast, plain;
};

struct compressors {
  std::vector<std::uint32_t> table =
      std::vector<std::uint32_t>(lzw_table_slots);
  std::unique_ptr<lzw_compressor> fast = std::make_unique<lzw_compressor>();
  std::unique_ptr<lzw_plain_compressor> plain =
      std::make_unique<lzw_plain_compressor>();

  twin_output run(const bytes& in, int initial_bits,
                  const std::vector<std::size_t>& pieces) {
    twin_output out;
    lzw_start(*fast, table.data(), initial_bits, append, &out.fast);
    lzw_start_plain(*plain, initial_bits, append, &out.plain);
    std::size_t at = 0;
    for (std::size_t k = 0; at < in.size() || k == 0; k++) {
      std::size_t n = pieces[k % pieces.size()];
      if (n > in.size() - at) n = in.size() - at;
      lzw_compress(*fast, in.data() + at, n);
      lzw_compress_plain(*plain, in.data() + at, n);
      at += n;
      if (in.empty()) break;
    }
    lzw_finish(*fast);
    lzw_finish_plain(*plain);
    return out;
  }
};

}  // namespace lzw_twins
