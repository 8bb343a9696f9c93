// Differential fuzz target for whole decodes: the input of fuzz_decode (two
// switch bytes, fuzz::settings_from, then the JPEG stream) decoded with
// every stage's plain twins and again at each faster kernel level this
// processor runs, which reaches every fast form of a decode together,
// among them the coefficient driver's replay of a progressive frame
// through the store-row inverse DCT. Aborts when the exit status or the
// messages differ from the plain decode's, or the output bytes of a decode
// that succeeded (a fatal error leaves no output file; what a failed
// decode had written by then depends on how much the writer held back,
// which the fast GIF path, compressing in the mapper's loop, changes).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/decode.h"
#include "fuzz/fuzz_common.h"
#include "tests/support/kernel_levels.h"

namespace {

struct result {
  int status = -1;
  std::string output;
  std::string messages;
};

result decode_at(kernel_level level, const option_settings& settings,
                 const std::uint8_t* data, std::size_t size) {
  result r;
  std::FILE* in = fuzz::open_bytes(data, size);
  std::FILE* out = std::tmpfile();
  char* text = nullptr;
  std::size_t length = 0;
  std::FILE* messages = open_memstream(&text, &length);
  if (in && out && messages) {
    set_message_stream(messages);
    {
      kernel_level_cap_scope cap(level);
      r.status = decode_stream(in, out, settings);
    }
    fuzz::quiet_messages();
    set_message_stream(fuzz::null_sink());
    std::fflush(messages);
    r.messages.assign(text, length);
    std::fflush(out);
    std::rewind(out);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0)
      r.output.append(buf, n);
  }
  if (messages) std::fclose(messages);
  std::free(text);
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  if (size < 2) return 0;
  fuzz::quiet_messages();
  const option_settings s = fuzz::settings_from(data[0], data[1]);
  data += 2;
  size -= 2;
  if (fuzz::declares_huge_image(data, size, 1u << 18)) return 0;
  const result plain = decode_at(kernel_level::plain, s, data, size);
  for (kernel_level level : fast_kernel_levels_here()) {
    const result fast = decode_at(level, s, data, size);
    const char* what = fast.status != plain.status ? "status"
                       : plain.status == 0 && fast.output != plain.output
                           ? "output"
                       : fast.messages != plain.messages ? "messages"
                                                         : nullptr;
    if (what) {
      std::fprintf(stderr,
                   "the %s decode differs from the plain one in its %s\n",
                   kernel_level_name(level), what);
      std::abort();
    }
  }
  return 0;
}
