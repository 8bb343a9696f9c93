// Fuzz target for the whole decode path. The first input byte chooses the
// switches, the second the colour count (250..255 stand for large counts); the
// rest is the JPEG stream. The output goes to a discarding sink.

#include <cstddef>
#include <cstdint>

#include "frontend/decode.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  fuzz::quiet_messages();
  std::uint8_t switches = data[0];
  std::uint8_t colors = data[1];
  data += 2;
  size -= 2;
  if (fuzz::declares_huge_image(data, size)) return 0;

  option_settings s;
  static const std::int32_t formats[4] = {0, 1, 3, 1};
  s.output_format = formats[switches & 3];  // GIF, PPM, Targa, PPM
  s.want_grayscale = (switches >> 2) & 1;   // -g
  // -q N: the second byte, its top values standing for counts beyond
  // what the quantizers accept.
  static const std::int32_t large_counts[6] = {256,   257,   1000,
                                               32767, 65536, 0x7FFFFFFF};
  if ((switches >> 3) & 1)
    s.requested_colors = colors < 250 ? colors : large_counts[colors - 250];
  s.want_two_pass = !((switches >> 4) & 1);      // -1
  s.want_dithering = !((switches >> 5) & 1);     // -D
  s.want_block_smoothing = (switches >> 6) & 1;  // -b
  s.trace_count = (switches >> 7) & 1 ? 3 : 0;   // -d -d -d

  std::FILE* in = fuzz::open_bytes(data, size);
  if (!in) return 0;
  decode_stream(in, fuzz::null_sink(), s);
  std::fclose(in);
  return 0;
}
