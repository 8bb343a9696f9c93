// Command line: the option scanner, switches, usage text, version banner,
// stop signals, and the loop over the file arguments. Writes the
// program-wide option settings (frontend/options.h); everything it prints
// goes to the standard error stream.
#pragma once

#include <cstdint>
#include <cstdio>

// Option scanner state, program-wide. option_index is the argv index of the
// word being scanned or of the next word to scan; option_argument is the
// argument text of the option just returned (or null); option_letter is the
// option character just read.
extern int option_index;
extern const char* option_argument;
extern int option_letter;

// The program's option string: the switches of the usage text, -R too.
inline constexpr const char* unpix_switches = "GPRTbgq:1Dm:dfo:hV";

// Puts the scanner back to its state before the first call.
void reset_option_scanner();

// Returns the next option letter, '?' on an error (after printing the
// diagnostic with argv[0] as prefix), or -1 when the options are exhausted.
// In the option string a letter followed by ':' takes an argument. The word
// "--" ends the options; "--help" and "--version" stand for -h and -V when
// the option string has them, and any other word beginning with "--" is an
// illegal option.
int next_option(int argc, char* const* argv, const char* option_string);

// The usage text; after a wrong command line the caller ends with status 1.
void print_usage(std::FILE* to = stderr);

// "Vormaan's UNPIX, version ..." and the notice line.
void print_banner(std::FILE* to = stderr);

// Installed for the stop signals (interrupt, termination, hang-up, quit,
// broken pipe): ends a progress line on screen, removes the temporary
// output file of the file in progress and ends the process with status 1
// (only async-signal-safe work is done).
[[noreturn]] void handle_stop_signal(int signal_number);

// Installs handle_stop_signal for every stop signal that is not ignored
// (a signal ignored at start, as in a background job or under nohup, stays
// ignored), and ignores SIGXFSZ, so that a write beyond the file-size limit
// fails as a write error instead of ending the process.
void install_stop_handlers();

// Opens each of descriptors 0, 1 and 2 that is closed on /dev/null (0 for
// reading, 1 and 2 for writing), so that no file the program opens can
// become standard input, output or error. Runs before any file is opened.
void open_standard_streams();

// The -q argument: a decimal count as "%d" reads it (leading blanks, a sign,
// digits; anything after them is ignored). False when no number is there or
// it does not fit 32 bits.
bool parse_color_count(const char* text, std::int32_t& count);

// The -m argument is read by parse_memory_setting (decoder/memory_setting.h),
// the same routine that reads JPEGMEM.

// The whole program: switches, then every file argument in order. Returns
// the exit status: 0 when every file was converted or declined (and for
// -h and -V), 1 on a usage error, when any argument gave no output, or
// after a fatal decoding error (later arguments are then not processed).
int run_program(int argc, char** argv);
