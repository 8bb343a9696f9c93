// Fatal exit, trace printer and the shared copy/clear utilities.

#include "decoder/errors.h"

#include <cstring>

namespace {

struct error_module {
  system_methods* sys = nullptr;
  std::FILE* stream = nullptr;  // null means standard error
  bool in_fatal = false;
  message_hook* before_message = nullptr;
};
error_module em;

}  // namespace

std::FILE* message_stream() { return em.stream ? em.stream : stderr; }
void set_message_stream(std::FILE* stream) { em.stream = stream; }
void set_message_hook(message_hook* hook) { em.before_message = hook; }

void install_error_methods(system_methods& sys) {
  em.sys = &sys;
  em.in_fatal = false;
  sys.fatal_error = fatal_error;
  sys.emit_trace = emit_trace;
  sys.verbosity = 0;
  sys.warning_count = 0;
  sys.first_warning_level = 0;
  sys.later_warning_level = 3;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
void emit_trace(const char* message) {
  const std::int32_t* a = em.sys->message_args;
  std::FILE* out = message_stream();
  if (em.before_message) em.before_message();
  std::fprintf(out, message, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  std::fputc('\n', out);
}
#pragma GCC diagnostic pop

void fatal_error(const char* message) {
  emit_trace(message);
  // A failure inside release_all itself must not recurse into it.
  if (!em.in_fatal) {
    em.in_fatal = true;
    if (em.sys->release_all) em.sys->release_all();
  }
  em.in_fatal = false;
  throw fatal_exit{};
}

std::int32_t round_up(std::int32_t a, std::int32_t b) {
  // The sum may pass the top of the 32-bit range for a near it; the result
  // itself fits whenever the rounded value does.
  std::int64_t sum = std::int64_t{a} + b - 1;
  return static_cast<std::int32_t>(sum - sum % b);
}

void duplicate_sample_rows(sample_array input, std::int32_t source_row,
                           sample_array output, std::int32_t dest_row,
                           int row_count, std::int32_t column_count) {
  for (int i = 0; i < row_count; i++)
    std::memcpy(output[dest_row + i], input[source_row + i],
                static_cast<std::size_t>(column_count));
}

void duplicate_block_row(block_row input, block_row output,
                         std::int32_t block_count) {
  std::memcpy(output, input,
              static_cast<std::size_t>(block_count) * sizeof(coef_block));
}

void zero_fill(void* target, std::size_t byte_count) {
  std::memset(target, 0, byte_count);
}
