// Messages and small utilities shared by every stage.
//
// The fatal exit prints the message (formatted with message_args), releases
// every object of the memory manager and then unwinds to the per-file top
// level by throwing fatal_exit; only that level (the front end, a test or a
// fuzz target) catches it. The warning and trace rules live in warn() and
// trace(), so no stage repeats them.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdlib>

#include "decoder/state.h"

// Thrown by fatal_error after the message is out and memory is released.
struct fatal_exit {};

// Makes the record current for the message routines and fills its message
// entries and counters (verbosity 0, first warning level 0, later 3).
void install_error_methods(system_methods& sys);

// The installed routines; they work on the current record.
void fatal_error(const char* message);
void emit_trace(const char* message);

// Where messages go: standard error unless a test redirects it.
std::FILE* message_stream();
void set_message_stream(std::FILE* stream);

// Called before every message is printed (the front end ends its progress
// line there, so that a message starts on a line of its own); null: none.
using message_hook = void();
void set_message_hook(message_hook* hook);

template <std::integral... A>
void set_message_args(system_methods& sys, A... a) {
  static_assert(sizeof...(A) <= 8);
  std::int32_t values[] = {static_cast<std::int32_t>(a)..., 0};
  for (int i = 0; i < 8; i++)
    sys.message_args[i] = i < static_cast<int>(sizeof...(A)) ? values[i] : 0;
}

// Stores the arguments and calls the fatal entry; never returns.
template <std::integral... A>
[[noreturn]] void fail(system_methods& sys, const char* fmt, A... a) {
  set_message_args(sys, a...);
  sys.fatal_error(fmt);
  std::abort();  // not reached: fatal_error never returns
}

template <std::integral... A>
[[noreturn]] void fail(decoder_state& st, const char* fmt, A... a) {
  fail(*st.sys_methods, fmt, a...);
}

// True when a trace message of this level is to be printed.
inline bool trace_wanted(const system_methods& sys, int level) {
  return sys.verbosity >= level;
}

// A trace message of the given level (1 headers, 2 tables, 4 recovery).
template <std::integral... A>
void trace(system_methods& sys, int level, const char* fmt, A... a) {
  if (!trace_wanted(sys, level)) return;
  set_message_args(sys, a...);
  sys.emit_trace(fmt);
}

template <std::integral... A>
void trace(decoder_state& st, int level, const char* fmt, A... a) {
  trace(*st.sys_methods, level, fmt, a...);
}

// A warning: counted always; printed at the first or later warning level.
template <std::integral... A>
void warn(system_methods& sys, const char* fmt, A... a) {
  int level = sys.warning_count == 0 ? sys.first_warning_level
                                     : sys.later_warning_level;
  sys.warning_count++;
  if (level > sys.verbosity) return;
  set_message_args(sys, a...);
  sys.emit_trace(fmt);
}

template <std::integral... A>
void warn(decoder_state& st, const char* fmt, A... a) {
  warn(*st.sys_methods, fmt, a...);
}

// a rounded up to a multiple of b (a >= 0, b > 0).
std::int32_t round_up(std::int32_t a, std::int32_t b);

// Copies rows [source_row, +row_count) of input to [dest_row, ...) of output,
// column_count samples each. The rows must not overlap.
void duplicate_sample_rows(sample_array input, std::int32_t source_row,
                           sample_array output, std::int32_t dest_row,
                           int row_count, std::int32_t column_count);

void duplicate_block_row(block_row input, block_row output,
                         std::int32_t block_count);

void zero_fill(void* target, std::size_t byte_count);
