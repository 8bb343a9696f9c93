// Fuzz target for the whole decode path. The first two input bytes choose
// the switches (fuzz::settings_from); the rest is the JPEG stream. The
// output goes to a discarding sink.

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

  const option_settings s = fuzz::settings_from(switches, colors);
  std::FILE* in = fuzz::open_bytes(data, size);
  if (!in) return 0;
  decode_stream(in, fuzz::null_sink(), s);
  std::fclose(in);
  return 0;
}
