// Reading a memory setting (the -m argument, JPEGMEM) into a byte count.
// Pure: no state, no messages.
#pragma once

#include <cstdint>

// A memory setting as a byte count: a decimal number of thousands of bytes
// (leading blanks and a sign allowed), then an optional suffix character:
// "m" or "M" counts millions instead, any other suffix (k and K included)
// is ignored. False, with bytes untouched, when no number is there or the
// byte count leaves the 32-bit signed range.
bool parse_memory_setting(const char* text, std::int32_t& bytes);
