// Marker reader: parses everything of a JPEG stream that is not
// entropy-coded data (SOI, frame and scan headers, DHT, DQT, DAC, DRI,
// APP0, skipped segments), deduces the colour space and decides how to
// recover from a wrong marker at a restart boundary. Reads bytes only
// through the input byte source; writes header fields, components and
// tables of decoder_state. Installs read_header, read_scan_start,
// resync_after_bad_restart, finish_scan, read_trailer.
#pragma once

#include <cstdint>

#include "decoder/state.h"

// Code of the next marker, skipping fill bytes and whatever comes before
// it. The count of skipped bytes starts at initial_count (the Huffman
// decoder passes the whole bytes left in its bit buffer); a count other
// than 1 at the marker warns "... extraneous bytes before marker ...".
std::int32_t find_next_marker(decoder_state& st,
                              std::int32_t initial_count = 0);

// Recovery action at a restart boundary for a marker code when RST
// expected (0..7) is due: 1 accept it in place of the expected marker,
// 2 discard it and look at the next marker, 3 push it back.
int restart_recovery_action(std::int32_t code, int expected);
