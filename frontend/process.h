// Per-file processing: wildcard expansion of one argument, output names and
// places, the overwrite question, the per-file decode into a temporary file
// that is renamed onto the output only when complete, the decode from
// standard input to standard output, and the progress display (on a
// terminal only). Reads the program-wide option settings; messages go
// to the standard error stream, the overwrite answer comes from the
// standard input stream. State: the stdio buffers of the open files, the
// temporary file's name and whether a progress frame is on screen, which
// the stop-signal handler reads.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "decoder/state.h"
#include "frontend/options.h"
#include "frontend/output_formats.h"

// What became of an argument or of one file, for the exit status.
enum class file_outcome {
  done,       // converted, or the user answered no
  no_output,  // nothing written (no match, can't open, can't create, no
              // answer to the question, the output is the input); the run
              // goes on and ends with status 1
  stop,       // a fatal decoding error or a write error: the run ends now
};

// The files an argument's search pattern selects: exactly the file it
// names when that is an existing regular file (dot-files included, and
// whatever "*" or "?" the name holds); otherwise every regular file the
// pattern matches, in byte order of the names. A directory of that name is
// never selected.
std::vector<std::string> selected_files(const std::string& pattern);

// Processes the files selected for one argument (pattern as search_pattern
// gives it): "No files matching" when there are none; stops at the first
// fatal error.
file_outcome process_selection(const std::string& pattern,
                               const std::vector<std::string>& names);

// selected_files and process_selection of one argument.
file_outcome expand_and_process(const char* argument);

// Processes one file: input opened, output place checked (not the input
// itself, not a directory), overwrite confirmed (unless -f), image decoded
// into a temporary file beside the output, which takes the output's name
// only when it was written and closed without error (otherwise it is
// removed).
file_outcome process_file(const std::string& input_name);

// The file argument "-": the JPEG read from standard input and the image
// written to standard output, without question or temporary file.
file_outcome process_standard_streams();

enum class overwrite_answer { yes, no, none };

// Asks on messages and reads answers until y/Y (yes) or n/N (no); the end
// of the answers, or no answer stream at all, is none. Asks nothing (yes)
// when the name does not exist.
overwrite_answer confirm_overwrite(const std::string& name,
                                   std::FILE* answers = stdin,
                                   std::FILE* messages = stderr);

// When standard input carries an image ("-"), the overwrite question is
// asked but finds no answer: false here before the first file.
void set_answers_on_standard_input(bool on);

// The percentage display, installed as report_progress at trace level 0
// when standard error is a terminal.
void show_progress(decoder_state& st, std::int32_t done, std::int32_t total);

// Ends the line of a progress frame that is on screen (prints "\n"); does
// nothing otherwise. Runs before every message.
void end_progress_line();

// The stop-signal handler's part, async-signal-safe: ends the progress line
// if a frame is on screen and removes the temporary output file of the file
// in progress.
void undo_on_stop();

// Pure helpers of the above, public for tests.

// Length of the directory prefix of a name: up to and including its last
// "/", ":" or backslash (0 when there is none).
std::size_t directory_prefix_length(const std::string& name);

// The argument as a search pattern: ".JPG" appended when the file-name part
// has no extension.
std::string search_pattern(const std::string& argument);

// The input name with its last extension (of the file-name part) replaced
// by the extension of the output format (".GIF", ".PPM", ".RLE", ".TGA").
std::string output_name(const std::string& input_name,
                        file_format output_format);

// Where the output of an input goes: output_name beside the input; with
// an output directory (-o), the same file name in that directory; with an
// output file name (-o), that name.
std::string destination_name(const std::string& input_name,
                             const option_settings& settings);

// The temporary file of an output: in the same directory, "." + the output's
// file name (cut when long) + "." + process + "-" + attempt, so that the
// wildcard search, which skips names beginning with ".", never matches it.
std::string temporary_name(const std::string& output_name, long process,
                           unsigned attempt);

// True when the file-name pattern (with "*" and "?") matches the name,
// letter case ignored.
bool wildcard_match(const std::string& pattern, const std::string& name);

// The regular files of the pattern's directory whose names match the
// pattern's file-name part, names beginning with "." excluded, sorted by
// byte order; each returned with the pattern's directory prefix.
std::vector<std::string> matching_files(const std::string& pattern);
