// Differential fuzz target for the GIF LZW compressor: compresses one
// fuzzer-chosen stream of bytes with the fast compressor and with
// its plain hashed twin, fed in the same pieces, and aborts when the
// sub-block bytes differ. The first byte chooses the minimum code size
// (2..8, bits 0-2 modulo 7), whether the bytes are kept below the colour count
// (bit 3), whether the rest is taken as bytes or as (value, run length)
// pairs that build long runs (bit 4), and the size of the pieces the
// stream is fed in (bits 5-7); a second compression of the stream on the
// same table checks that a restart clears the last run.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tests/support/lzw_twins.h"

namespace {

using bytes = std::vector<std::uint8_t>;
using lzw_twins::compressors;
using lzw_twins::twin_output;

void compare(compressors& c, const bytes& stream, int initial_bits,
             std::size_t piece) {
  const twin_output out = c.run(stream, initial_bits, {piece});
  const bytes& fast = out.fast;
  const bytes& plain = out.plain;
  if (fast != plain) {
    std::fprintf(stderr,
                 "compressors differ: initial width %d, piece %zu, %zu bytes "
                 "in, %zu/%zu bytes out\n",
                 initial_bits, piece, stream.size(), fast.size(), plain.size());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 1) return 0;
  static const std::size_t pieces[8] = {1,    3,    255,  256,
                                        1000, 4000, 4081, 1 << 20};
  const int code_size = 2 + (data[0] & 7) % 7;
  const bool in_range = (data[0] >> 3) & 1;
  const bool runs = (data[0] >> 4) & 1;
  const std::size_t piece = pieces[data[0] >> 5];
  const std::uint8_t mask =
      in_range ? static_cast<std::uint8_t>((1 << code_size) - 1) : 0xFF;
  bytes stream;
  if (runs) {
    // Each pair: a value and a run of 1 + 64 * length bytes, so that a
    // few hundred input bytes fill the table several times; at most 128 KiB
    // in all, which keeps a run quick.
    for (std::size_t i = 1; i + 1 < size && stream.size() < (1u << 17); i += 2)
      stream.insert(stream.end(), 1 + 64 * std::size_t{data[i + 1]},
                    static_cast<std::uint8_t>(data[i] & mask));
  } else {
    for (std::size_t i = 1; i < size; i++)
      stream.push_back(static_cast<std::uint8_t>(data[i] & mask));
  }
  static compressors c;
  compare(c, stream, code_size + 1, piece);
  compare(c, stream, code_size + 1, piece);
  return 0;
}
