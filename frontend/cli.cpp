// Command line and program driver.

#include "frontend/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "decoder/errors.h"
#include "frontend/options.h"
#include "frontend/output_formats.h"
#include "frontend/process.h"
#include "memory/system_memory.h"

int option_index = 1;
const char* option_argument = nullptr;
int option_letter = 0;

namespace {

// The next character to read within the current word; at the end of the
// word when it points at the terminating NUL.
const char* scan_position = "";

constexpr const char* kOptionString = "GPRTbgq:1Dm:d";
constexpr const char* kVersion = "4 10-Dec-92";
constexpr const char* kNotice =
    "Free software: decodes baseline JPEG to GIF, PPM/PGM or Targa.";

// Reads a decimal number the way strtol does, but only in 64 bits; false
// when no digits were found or the value is out of range.
bool read_number(const char* text, long long& value, const char*& end) {
  char* stop = nullptr;
  errno = 0;
  value = std::strtoll(text, &stop, 10);
  end = stop;
  if (stop == text) return false;
  return errno != ERANGE;
}

}  // namespace

void reset_option_scanner() {
  option_index = 1;
  option_argument = nullptr;
  option_letter = 0;
  scan_position = "";
}

int next_option(int argc, char* const* argv, const char* option_string) {
  if (argv == nullptr || option_index >= argc || argv[option_index] == nullptr)
    return -1;
  if (*scan_position == '\0') {
    const char* word = argv[option_index];
    if (word[0] != '-') return -1;
    scan_position = word + 1;
    if (*scan_position == '\0') return -1;
    if (*scan_position == '-') {
      option_index++;
      scan_position = "";
      return -1;
    }
  }
  option_letter = static_cast<unsigned char>(*scan_position++);
  const char* entry = option_letter == ':'
                          ? nullptr
                          : std::strchr(option_string, option_letter);
  if (entry == nullptr) {
    if (*scan_position == '\0') option_index++;
    std::fprintf(stderr, "%s%s%c\n", argv[0], ": illegal option -- ",
                 option_letter);
    return '?';
  }
  if (entry[1] != ':') {
    if (*scan_position == '\0') option_index++;
    option_argument = nullptr;
    return option_letter;
  }
  if (*scan_position != '\0') {
    option_argument = scan_position;
  } else {
    option_index++;
    if (option_index >= argc) {
      scan_position = "";
      std::fprintf(stderr, "%s%s%c\n", argv[0],
                   ": option requires an argument -- ", option_letter);
      return '?';
    }
    option_argument = argv[option_index];
  }
  scan_position = "";
  option_index++;
  return option_letter;
}

void print_usage() {
  std::fputs(
      "Usage: unpix [switches] inputfile(s)\n"
      "List of input files may use wildcards (* and ?)\n"
      "If input file name has no extension, .JPG is assumed\n"
      "Output filename is same as input filename, except for extension\n"
      "Optional switches:\n"
      "  -G          Select GIF output, extension .GIF  (default)\n"
      "  -P          Select PPM/PGM output, extension .PPM\n"
      "  -T          Select Targa output, extension .TGA\n"
      "  -g          Force grayscale output\n"
      "  -q colors   Quantize to no more than N colors\n"
      "  -1          Use 1-pass quantization (fast, low quality)\n"
      "  -D          Don't use dithering in quantization\n"
      "  -b          Apply cross-block smoothing\n"
      "  -m memory   Maximum memory to use (default 300K); see USAGE\n"
      "  -d          Generate debug output\n",
      stderr);
}

void print_banner() {
  std::fprintf(stderr, "Vormaan's UNPIX, version %s\n%s\n", kVersion, kNotice);
}

void handle_stop_signal(int) {
  // Only async-signal-safe calls here: the memory manager's lists may be
  // half updated, and the system reclaims the process's memory anyway. The
  // temporary output file is removed by the name stored before decoding.
  undo_on_stop();
  _exit(1);
}

void open_standard_streams() {
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is taken, and every lower one is open.
    int got = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got > fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

bool parse_color_count(const char* text, std::int32_t& count) {
  long long value = 0;
  const char* end = nullptr;
  if (!read_number(text, value, end)) return false;
  if (value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max())
    return false;
  count = static_cast<std::int32_t>(value);
  return true;
}

int run_program(int argc, char** argv) {
  open_standard_streams();
  set_message_hook(end_progress_line);
  std::signal(SIGINT, handle_stop_signal);
  std::signal(SIGTERM, handle_stop_signal);
  options = option_settings{};
  reset_option_scanner();

  int c;
  while ((c = next_option(argc, argv, kOptionString)) != -1) {
    if (const file_format_entry* format = format_for_letter(c)) {
      options.output_format = format->format;
      continue;
    }
    switch (c) {
      case 'b':
        options.want_block_smoothing = 1;
        break;
      case 'g':
        options.want_grayscale = 1;
        break;
      case 'q':
        if (option_argument == nullptr ||
            !parse_color_count(option_argument, options.requested_colors)) {
          print_usage();
          return 1;
        }
        break;
      case '1':
        options.want_two_pass = 0;
        break;
      case 'D':
        options.want_dithering = 0;
        break;
      case 'm':
        if (option_argument == nullptr ||
            !parse_memory_setting(option_argument, options.memory_limit)) {
          print_usage();
          return 1;
        }
        break;
      case 'd':
        if (options.trace_count == 0) print_banner();
        options.trace_count++;
        break;
      default:
        print_usage();
        return 1;
    }
  }
  if (option_index >= argc) {
    print_usage();
    return 1;
  }
  while (option_index < argc) {
    const char* argument = argv[option_index++];
    if (expand_and_process(argument) != 0) return 1;
  }
  return 0;
}
