// Shared pieces of the fuzz targets: a discarding output sink, a quiet
// message stream, and a bound on the declared image size so that a tiny
// input cannot ask for hours of decoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "decoder/errors.h"
#include "decoder/setup.h"
#include "frontend/options.h"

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
inline bool declares_huge_image(const std::uint8_t* data, std::size_t size,
                                std::uint64_t max_work = 1u << 20) {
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

// The switches of one decode from two bytes: bits 0-1 of the first choose
// the output format (GIF, PPM, Targa, PPM), bit 2 -g, bit 3 -q N with N the
// second byte (250..255 stand for counts beyond what the quantizers
// accept), bit 4 -1, bit 5 -D, bit 6 -b, bit 7 trace level 3.
inline option_settings settings_from(std::uint8_t switches,
                                     std::uint8_t colors) {
  static const file_format formats[4] = {file_format::gif, file_format::ppm,
                                         file_format::targa, file_format::ppm};
  static const std::int32_t large_counts[6] = {256,   257,   1000,
                                               32767, 65536, 0x7FFFFFFF};
  option_settings s;
  s.output_format = formats[switches & 3];
  s.want_grayscale = (switches >> 2) & 1;
  if ((switches >> 3) & 1)
    s.requested_colors = colors < 250 ? colors : large_counts[colors - 250];
  s.want_two_pass = !((switches >> 4) & 1);
  s.want_dithering = !((switches >> 5) & 1);
  s.want_block_smoothing = (switches >> 6) & 1;
  s.trace_count = (switches >> 7) & 1 ? 3 : 0;
  return s;
}

// An input stream over the bytes (an empty input reads as end of file).
inline std::FILE* open_bytes(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return std::fopen("/dev/null", "rb");
  return fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
}

// What a decode of the differential targets left behind, beside its own
// results: every message printed, the warning count, the input consumed
// and whether a fatal error stopped it.
struct decode_trail {
  std::string messages;
  int warnings = 0;
  long consumed = 0;
  bool failed = false;
};

// Runs body(records) on a decoder set up over the input bytes, at trace
// level 4 with the messages captured, and fills the trail; a fatal error
// ends body and is recorded.
template <class Body>
void decode_with_trail(const std::uint8_t* data, std::size_t size,
                       decode_trail& trail, Body&& body) {
  char* text = nullptr;
  std::size_t text_size = 0;
  std::FILE* messages = open_memstream(&text, &text_size);
  if (!messages) std::abort();
  set_message_stream(messages);
  std::FILE* in = open_bytes(data, size);
  if (!in) std::abort();
  decoder_records r;
  setup_decoder_records(r, in, nullptr, 1);
  r.sys.verbosity = 4;
  try {
    body(r);
  } catch (const fatal_exit&) {
    trail.failed = true;
  }
  trail.warnings = r.sys.warning_count;
  trail.consumed = std::ftell(in) - r.st.inbuf_left;
  r.sys.release_all();
  std::fclose(in);
  set_message_stream(nullptr);
  std::fclose(messages);
  trail.messages.assign(text, text_size);
  std::free(text);
}

}  // namespace fuzz
