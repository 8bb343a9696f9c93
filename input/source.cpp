// Input byte source: the refill of the input buffer.

#include "input/source.h"

#include <cstdio>

#include "decoder/errors.h"
#include "decoder/selectors.h"

std::int32_t fill_input_buffer(decoder_state& st) {
  st.inbuf_next = st.inbuf + input_pushback_room;
  std::size_t got =
      std::fread(st.inbuf_next, 1, input_refill_size, st.source_file);
  st.inbuf_left = static_cast<std::int32_t>(got);
  if (st.inbuf_left <= 0) {
    // End of file or a read error: warn and supply an EOI marker, so no
    // reader ever meets end of file.
    warn(st, "Premature EOF in JPEG file");
    st.inbuf_next[0] = 0xFF;
    st.inbuf_next[1] = 0xD9;
    st.inbuf_left = 2;
  }
  st.inbuf_left--;
  return *st.inbuf_next++;
}
