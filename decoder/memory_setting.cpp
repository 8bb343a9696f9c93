// Reading a memory setting into a byte count.

#include "decoder/memory_setting.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

bool parse_memory_setting(const char* text, std::int32_t& bytes) {
  // The number is read as "%ld" reads it (a base-10 strtol), but with a
  // defined result when it does not fit; the suffix is the next character,
  // "x" when there is none.
  char* end = nullptr;
  errno = 0;
  long number = std::strtol(text, &end, 10);
  if (end == text) return false;  // no digits
  if (errno == ERANGE) return false;
  char suffix = *end != '\0' ? *end : 'x';
  std::int64_t value = number;  // |number| < 2^63; the checks keep it small
  if (value > INT32_MAX || value < INT32_MIN) return false;
  if (suffix == 'm' || suffix == 'M') value *= 1000;
  if (value > INT32_MAX / 1000 || value < INT32_MIN / 1000) return false;
  bytes = static_cast<std::int32_t>(value * 1000);
  return true;
}
