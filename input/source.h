// Input byte source: every byte of the JPEG file reaches the marker reader
// and the Huffman decoder through the 4100-byte buffer in decoder_state
// (4 bytes of push-back room, then 4096 bytes of file data). The fetch and
// the push-back below are inline; only an empty buffer costs a call to
// fill_input_buffer through decoder_methods, which turns end of file into a
// warning and a fake EOI marker. Touches inbuf, inbuf_next, inbuf_left.
#pragma once

#include <cstdint>

#include "decoder/state.h"

// Size of the push-back room in front of the file data, and of one refill.
inline constexpr int input_pushback_room = 4;
inline constexpr int input_refill_size = 4096;

// Next byte of the stream, 0..255.
inline std::int32_t fetch_byte(decoder_state& st) {
  if (--st.inbuf_left < 0) return st.stage_methods->fill_input_buffer(st);
  return *st.inbuf_next++;
}

// Puts one just-fetched byte back in front of the unread bytes. Used only
// for a marker: code first, then 0xFF, so the next fetches return 0xFF and
// the code again. After two fetches the read pointer is at least one byte
// into the refill area, so the push-back room always holds the pair.
inline void push_back_byte(decoder_state& st, std::int32_t byte) {
  *--st.inbuf_next = static_cast<std::uint8_t>(byte);
  st.inbuf_left++;
}

// Pushes back a marker (0xFF, code) just fetched.
inline void push_back_marker(decoder_state& st, std::int32_t code) {
  push_back_byte(st, code);
  push_back_byte(st, 0xFF);
}
