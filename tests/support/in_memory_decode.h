// In-process decodes for tests: a JPEG held in memory decoded by
// decode_stream into a temporary stream with the given settings, giving
// the exit status, the bytes written and every message printed. Header
// only, since it calls into the decoder, which the fixture library does
// not link.
#pragma once

#include <cstdio>
#include <string>

#include "frontend/decode.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/records.h"

namespace fixture {

struct decoded {
  int status = -1;
  std::string output;    // the bytes of the output file
  std::string messages;  // everything printed to the message stream
};

// An empty status (-1) when the streams cannot be opened. An empty jpg is
// an empty input stream.
inline decoded decode_in_memory(const bytes& jpg,
                                const option_settings& settings = {}) {
  decoded d;
  std::uint8_t none = 0;  // fmemopen wants a buffer even for no bytes
  std::FILE* in =
      fmemopen(jpg.empty() ? &none : const_cast<std::uint8_t*>(jpg.data()),
               jpg.size(), "rb");
  std::FILE* out = std::tmpfile();
  if (in && out) {
    message_capture cap;
    d.status = decode_stream(in, out, settings);
    d.messages = cap.text();
    std::fflush(out);
    std::rewind(out);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0)
      d.output.append(buf, n);
  }
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  return d;
}

}  // namespace fixture
