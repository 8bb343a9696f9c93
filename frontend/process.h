// Per-file processing: wildcard expansion of one argument, output names, the
// overwrite question, the per-file decode into a temporary file that is
// renamed onto the output only when complete, and the progress display
// (on a terminal only). Reads the program-wide option settings; messages go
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
#include "frontend/output_formats.h"

// Processes the file the argument names: exactly that file when the
// argument has no "*" or "?" and its search pattern (".JPG" appended when
// it has no extension) is an existing regular file, dot-files included;
// otherwise every file the pattern matches, in byte order of the names.
// Returns 1 after a fatal decoding error (later matches are not
// processed), else 0.
int expand_and_process(const char* argument);

// Processes one file: input opened, overwrite confirmed, image decoded into
// a temporary file beside the output, which takes the output's name only
// when it was written and closed without error (otherwise it is removed).
// Returns 1 after a fatal decoding error or a write error, 0 otherwise (a
// file that cannot be opened, created or overwritten is not an error).
int process_file(const std::string& input_name);

// 1 to go ahead, 0 to skip the file. Asks on messages and reads answers
// from answers until y/Y or n/N; the end of the answers counts as "no".
int confirm_overwrite(const std::string& name, std::FILE* answers = stdin,
                      std::FILE* messages = stderr);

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
