// Command line and program driver.

#include "frontend/cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "decoder/errors.h"
#include "decoder/memory_setting.h"
#include "frontend/options.h"
#include "frontend/output_formats.h"
#include "frontend/process.h"

int option_index = 1;
const char* option_argument = nullptr;
int option_letter = 0;

namespace {

// The next character to read within the current word; at the end of the
// word when it points at the terminating NUL.
const char* scan_position = "";

constexpr const char* version_text = "4 10-Dec-92";
constexpr const char* notice_text =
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

// The words that stand for a letter; any other "--word" is illegal.
struct long_word {
  const char* word;
  char letter;
};
constexpr long_word long_words[] = {{"--help", 'h'}, {"--version", 'V'}};

// A word beginning with "--" (not "--" itself), already consumed.
int long_option(const char* program, const char* word,
                const char* option_string) {
  option_argument = nullptr;
  for (const long_word& w : long_words)
    if (std::strcmp(word, w.word) == 0 &&
        std::strchr(option_string, w.letter) != nullptr) {
      option_letter = w.letter;
      return option_letter;
    }
  option_letter = '-';
  std::fprintf(stderr, "%s%s%s\n", program, ": illegal option -- ", word + 1);
  return '?';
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
      if (word[2] == '\0') return -1;
      return long_option(argv[0], word, option_string);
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

void print_usage(std::FILE* to) {
  std::fputs(
      "Usage: unpix [switches] inputfile(s)\n"
      "List of input files may use wildcards (* and ?)\n"
      "If input file name has no extension, .JPG is assumed\n"
      "Output filename is same as input filename, except for extension\n"
      "Input file - is standard input; its output goes to standard output\n"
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
      "  -d          Generate debug output\n"
      "  -f          Overwrite existing output files without asking\n"
      "  -o path     Put outputs in directory path, or in file path (one input)\n"
      "  -h          Print this help and exit (also --help)\n"
      "  -V          Print the version and exit (also --version)\n",
      to);
}

void print_banner(std::FILE* to) {
  std::fprintf(to, "Vormaan's UNPIX, version %s\n%s\n", version_text,
               notice_text);
}

void handle_stop_signal(int) {
  // Only async-signal-safe calls here: the memory manager's lists may be
  // half updated, and the system reclaims the process's memory anyway. The
  // temporary output file is removed by the name stored before decoding.
  undo_on_stop();
  _exit(1);
}

namespace {
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
}  // namespace

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = handle_stop_signal;
  // One stop at a time: a second signal waits for the first handler,
  // which never returns.
  sigemptyset(&action.sa_mask);
  for (int s : stop_signals) sigaddset(&action.sa_mask, s);
  for (int s : stop_signals) {
    struct sigaction before {};
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
      continue;
    sigaction(s, &action, nullptr);
  }
  std::signal(SIGXFSZ, SIG_IGN);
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

namespace {

// A wrong command line found after the switches: the message, then the
// usage text.
int usage_error(const char* message) {
  std::fputs(message, stderr);
  print_usage();
  return 1;
}

// Prints the help or version text on standard output; status 1 when it
// could not be written.
int print_and_end(void (*print)(std::FILE*)) {
  print(stdout);
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

// The file arguments, after the switches: the checks that come before any
// file is touched, then every argument in order.
int process_arguments(int count, char** words) {
  int dashes = 0;
  for (int i = 0; i < count; i++)
    if (std::strcmp(words[i], "-") == 0) dashes++;
  if (dashes > 1) return usage_error("unpix: - may be given only once\n");
  const std::string& place = options.output_path;
  if (dashes > 0 && !place.empty())
    return usage_error(
        "unpix: - writes to standard output and cannot be used with -o\n");
  struct stat info;
  options.output_path_is_directory = !place.empty() &&
                                     stat(place.c_str(), &info) == 0 &&
                                     S_ISDIR(info.st_mode);
  // An output file name takes exactly one file: every argument is
  // expanded first, and the same selections are then processed.
  const bool one_output = !place.empty() && !options.output_path_is_directory;
  std::vector<std::string> patterns;
  std::vector<std::vector<std::string>> selections;
  if (one_output) {
    std::size_t files = 0;
    for (int i = 0; i < count; i++) {
      patterns.push_back(search_pattern(words[i]));
      selections.push_back(selected_files(patterns.back()));
      files += selections.back().size();
    }
    if (files != 1) {
      std::fprintf(stderr,
                   "unpix: -o %s is not a directory, so the arguments must "
                   "select exactly one file (they select %zu)\n",
                   place.c_str(), files);
      print_usage();
      return 1;
    }
  }
  if (dashes > 0 && isatty(STDOUT_FILENO)) {
    std::fputs(
        "unpix: - writes the image to standard output, which is a terminal; "
        "redirect it to a file or a pipe\n",
        stderr);
    return 1;
  }
  // Standard input that carries an image holds no answers.
  set_answers_on_standard_input(dashes == 0);
  bool all_written = true;
  for (int i = 0; i < count; i++) {
    option_index++;
    file_outcome outcome =
        std::strcmp(words[i], "-") == 0 ? process_standard_streams()
        : one_output ? process_selection(patterns[i], selections[i])
                     : expand_and_process(words[i]);
    if (outcome == file_outcome::stop) return 1;
    if (outcome == file_outcome::no_output) all_written = false;
  }
  return all_written ? 0 : 1;
}

}  // namespace

int run_program(int argc, char** argv) {
  open_standard_streams();
  set_message_hook(end_progress_line);
  install_stop_handlers();
  options = option_settings{};
  reset_option_scanner();

  int c;
  while ((c = next_option(argc, argv, unpix_switches)) != -1) {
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
      case 'f':
        options.replace_existing = 1;
        break;
      case 'o':
        if (option_argument == nullptr || *option_argument == '\0') {
          print_usage();
          return 1;
        }
        options.output_path = option_argument;
        break;
      case 'h':
        return print_and_end(print_usage);
      case 'V':
        return print_and_end(print_banner);
      default:
        print_usage();
        return 1;
    }
  }
  if (option_index >= argc) {
    print_usage();
    return 1;
  }
  return process_arguments(argc - option_index, argv + option_index);
}
