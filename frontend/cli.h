// Command line: the option scanner, switches, usage text, version banner,
// stop signals, and the loop over the file arguments. Writes the
// program-wide option settings (frontend/options.h); everything it prints
// goes to the standard error stream.
#pragma once

#include <cstdint>

// Option scanner state, program-wide. option_index is the argv index of the
// word being scanned or of the next word to scan; option_argument is the
// argument text of the option just returned (or null); option_letter is the
// option character just read.
extern int option_index;
extern const char* option_argument;
extern int option_letter;

// Puts the scanner back to its state before the first call.
void reset_option_scanner();

// Returns the next option letter, '?' on an error (after printing the
// diagnostic with argv[0] as prefix), or -1 when the options are exhausted.
// In the option string a letter followed by ':' takes an argument.
int next_option(int argc, char* const* argv, const char* option_string);

// The fifteen lines of the usage text; the caller then ends with status 1.
void print_usage();

// "Vormaan's UNPIX, version ..." and the notice line.
void print_banner();

// Installed for the interrupt and termination signals: ends a progress line
// on screen, removes the temporary output file of the file in progress and
// ends the process with status 1 (only async-signal-safe work is done).
[[noreturn]] void handle_stop_signal(int signal_number);

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null (0 for
// reading, 1 and 2 for writing), so that no file the program opens can
// become standard input, output or error. Runs before any file is opened.
void open_standard_streams();

// The -q argument: a decimal count as "%d" reads it (leading blanks, a sign,
// digits; anything after them is ignored). False when no number is there or
// it does not fit 32 bits.
bool parse_color_count(const char* text, std::int32_t& count);

// The -m argument is read by parse_memory_setting (memory/system_memory.h),
// the same routine that reads JPEGMEM.

// The whole program: switches, then every file argument in order. Returns
// the exit status: 0 after all arguments, 1 on a usage error or after a
// fatal decoding error (later arguments are then not processed).
int run_program(int argc, char** argv);
