#include "frontend/cli.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "decoder/errors.h"
#include "decoder/memory_setting.h"
#include "frontend/options.h"
#include "tests/support/run_program.h"

namespace {

const std::string usage_text =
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
    "  -V          Print the version and exit (also --version)\n";

const std::string banner_text =
    "Vormaan's UNPIX, version 4 10-Dec-92\n"
    "Free software: decodes baseline JPEG to GIF, PPM/PGM or Targa.\n";

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// The signal dispositions of this process, put back when the object dies:
// run_program installs its handlers into the test process.
class saved_dispositions {
 public:
  saved_dispositions() {
    for (int s : stop_signals) sigaction(s, nullptr, &saved_[s]);
    sigaction(SIGXFSZ, nullptr, &saved_[SIGXFSZ]);
  }
  ~saved_dispositions() {
    for (int s : stop_signals) sigaction(s, &saved_[s], nullptr);
    sigaction(SIGXFSZ, &saved_[SIGXFSZ], nullptr);
  }

 private:
  struct sigaction saved_[NSIG] = {};
};

std::vector<char*> argv_of(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return argv;
}

struct scanner_case {
  std::vector<std::string> words;  // argv, argv[0] included
  const char* calls;  // each result ("b", "q=16", "?"), then "end@<index>"
  const char* diagnostics;
};

const scanner_case scanner_cases[] = {
    // No arguments at all.
    {{"unpix"}, "end@1", ""},
    // Unknown letter: diagnostic, and the word is used up.
    {{"unpix", "-x"}, "? end@2", "unpix: illegal option -- x\n"},
    // ':' is never an option letter.
    {{"unpix", "-:"}, "? end@2", "unpix: illegal option -- :\n"},
    // Unknown letter in mid-word: the word goes on being scanned.
    {{"unpix", "-xb", "f"}, "? b end@2", "unpix: illegal option -- x\n"},
    // Missing argument at the end of the command line.
    {{"unpix", "-q"}, "? end@2", "unpix: option requires an argument -- q\n"},
    {{"unpix", "-bq"},
     "b ? end@2",
     "unpix: option requires an argument -- q\n"},
    // The argument is returned as it is; parsing is the caller's.
    {{"unpix", "-q", "abc"}, "q=abc end@3", ""},
    // Grouped letters; an argument glued to its letter or in the next word.
    {{"unpix", "-bg", "f"}, "b g end@2", ""},
    {{"unpix", "-q16", "f"}, "q=16 end@2", ""},
    {{"unpix", "-q", "16", "f"}, "q=16 end@3", ""},
    {{"unpix", "-bq16", "-m2M", "f"}, "b q=16 m=2M end@3", ""},
    // The next word is the argument whatever it begins with.
    {{"unpix", "-q", "-b"}, "q=-b end@3", ""},
    // "--" is consumed and ends the switches.
    {{"unpix", "--", "-b.jpg"}, "end@2", ""},
    {{"unpix", "--", "--gray"}, "end@2", ""},
    // Two long words stand for letters; any other is illegal, used up.
    {{"unpix", "--help", "f"}, "h end@2", ""},
    {{"unpix", "-b", "--version", "f"}, "b V end@3", ""},
    {{"unpix", "--gray", "f"}, "? end@2", "unpix: illegal option -- -gray\n"},
    {{"unpix", "--h", "f"}, "? end@2", "unpix: illegal option -- -h\n"},
    {{"unpix", "--helpx"}, "? end@2", "unpix: illegal option -- -helpx\n"},
    {{"unpix", "-o", "out", "-fo.", "f"}, "o=out f o=. end@4", ""},
    // A lone "-" ends the switches and stays as a file name.
    {{"unpix", "-", "-b"}, "end@1", ""},
    // Switches after the first file name are file names.
    {{"unpix", "-d", "f", "-b"}, "d end@2", ""},
    {{"unpix", "-d", "-d", "f"}, "d d end@3", ""},
};

TEST(OptionScanner, EdgeCases) {
  for (const scanner_case& row : scanner_cases) {
    std::vector<std::string> words = row.words;
    std::vector<char*> argv = argv_of(words);
    int argc = static_cast<int>(words.size());
    reset_option_scanner();
    std::string calls;
    testing::internal::CaptureStderr();
    for (int c; (c = next_option(argc, argv.data(), unpix_switches)) != -1;) {
      calls += static_cast<char>(c);
      if (c != '?' && option_argument)
        calls += std::string("=") + option_argument;
      calls += ' ';
    }
    std::string diagnostics = testing::internal::GetCapturedStderr();
    calls += "end@" + std::to_string(option_index);
    EXPECT_EQ(calls, row.calls) << row.words.back();
    EXPECT_EQ(diagnostics, row.diagnostics) << row.words.back();
  }
}

// A long word stands for its letter only when the option string has it.
TEST(OptionScanner, LongWordNeedsItsLetter) {
  std::vector<std::string> words = {"unpix", "--help", "f"};
  std::vector<char*> argv = argv_of(words);
  reset_option_scanner();
  testing::internal::CaptureStderr();
  EXPECT_EQ(next_option(3, argv.data(), "bV"), '?');
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "unpix: illegal option -- -help\n");
  EXPECT_EQ(option_index, 2);
}

TEST(OptionScanner, NullArgv) {
  reset_option_scanner();
  EXPECT_EQ(next_option(3, nullptr, "b"), -1);
}

TEST(SwitchArguments, ColorCount) {
  struct row {
    const char* text;
    bool ok;
    std::int32_t count;
  } rows[] = {
      {"16", true, 16},
      {"0", true, 0},
      {"-5", true, -5},
      {" 7", true, 7},      // leading blanks skipped, as "%d" does
      {"16abc", true, 16},  // text after the number ignored
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},  // outside 32 bits
      {"-2147483649", false, 0},
      {"99999999999999999999999", false, 0},
      {"abc", false, 0},
      {"", false, 0},
      {"-", false, 0},
  };
  for (const row& r : rows) {
    std::int32_t count = 0;
    EXPECT_EQ(parse_color_count(r.text, count), r.ok) << r.text;
    EXPECT_EQ(count, r.count) << r.text;  // untouched on failure
  }
}

TEST(SwitchArguments, MemoryLimit) {
  struct row {
    const char* text;
    bool ok;
    std::int32_t limit;
  } rows[] = {
      {"300", true, 300000},
      {"300k", true, 300000},  // k is ignored: the number counts thousands
      {"300K", true, 300000},
      {"300x", true, 300000},
      {"300 k", true, 300000},  // the suffix is the very next character
      {"2M", true, 2000000},
      {"2m", true, 2000000},
      {"0", true, 0},
      {"-5", true, -5000},
      {"2147483", true, 2147483000},
      {"2147484", false, 0},  // product leaves 32 bits
      {"2147M", true, 2147000000},
      {"2148M", false, 0},
      {"-2148M", false, 0},
      {"99999999999999999999999", false, 0},
      {"k", false, 0},
      {"", false, 0},
  };
  for (const row& r : rows) {
    std::int32_t limit = 0;
    EXPECT_EQ(parse_memory_setting(r.text, limit), r.ok) << r.text;
    EXPECT_EQ(limit, r.limit) << r.text;  // untouched on failure
  }
}

// The option loop, run in-process on a file argument that matches nothing.
TEST(OptionLoop, Settings) {
  saved_dispositions saved;
  struct row {
    std::vector<std::string> switches;
    option_settings expected;
  } rows[] = {
      {{}, {}},
      {{"-bg"}, {.want_block_smoothing = 1, .want_grayscale = 1}},
      {{"-q16"}, {.requested_colors = 16}},
      {{"-q", "0"}, {.requested_colors = 0}},
      {{"-q", "-5"}, {.requested_colors = -5}},
      {{"-1", "-D"}, {.want_two_pass = 0, .want_dithering = 0}},
      {{"-m", "2M"}, {.memory_limit = 2000000}},
      {{"-m300k"}, {.memory_limit = 300000}},
      {{"-d", "-d"}, {.trace_count = 2}},
      // The last format switch wins.
      {{"-G", "-P", "-T"}, {.output_format = file_format::targa}},
      {{"-T", "-G"}, {.output_format = file_format::gif}},
      {{"-R"}, {.output_format = file_format::rle}},
      {{"-P"}, {.output_format = file_format::ppm}},
      {{"-f"}, {.replace_existing = 1}},
      // An existing directory, decided before the first argument.
      {{"-o", "."}, {.output_path = ".", .output_path_is_directory = true}},
      {{"-fo/", "-o."},
       {.replace_existing = 1,
        .output_path = ".",
        .output_path_is_directory = true}},
  };
  for (const row& r : rows) {
    std::vector<std::string> words = {"unpix"};
    words.insert(words.end(), r.switches.begin(), r.switches.end());
    words.push_back("no-such-file-anywhere");
    std::vector<char*> argv = argv_of(words);
    testing::internal::CaptureStderr();
    int status = run_program(static_cast<int>(words.size()), argv.data());
    std::string err = testing::internal::GetCapturedStderr();
    std::string label = words[words.size() - 2];
    EXPECT_EQ(status, 1) << label;  // nothing matched
    std::string expected_err = (r.expected.trace_count ? banner_text : "") +
                               "No files matching no-such-file-anywhere.JPG\n";
    EXPECT_EQ(err, expected_err) << label;
    const option_settings& e = r.expected;
    EXPECT_EQ(options.output_format, e.output_format) << label;
    EXPECT_EQ(options.want_block_smoothing, e.want_block_smoothing) << label;
    EXPECT_EQ(options.want_grayscale, e.want_grayscale) << label;
    EXPECT_EQ(options.requested_colors, e.requested_colors) << label;
    EXPECT_EQ(options.want_two_pass, e.want_two_pass) << label;
    EXPECT_EQ(options.want_dithering, e.want_dithering) << label;
    EXPECT_EQ(options.memory_limit, e.memory_limit) << label;
    EXPECT_EQ(options.trace_count, e.trace_count) << label;
    EXPECT_EQ(options.replace_existing, e.replace_existing) << label;
    EXPECT_EQ(options.output_path, e.output_path) << label;
    EXPECT_EQ(options.output_path_is_directory, e.output_path_is_directory)
        << label;
  }
  options = option_settings{};
}

// Wrong command lines, run as the real program: diagnostic, usage, status 1,
// and no file touched.
TEST(CommandLine, UsageErrors) {
  struct row {
    std::vector<std::string> args;
    const char* diagnostic;
  } rows[] = {
      {{}, ""},
      {{"-b", "-g"}, ""},  // switches only
      {{"-x", "a"}, "unpix: illegal option -- x\n"},
      {{"-q"}, "unpix: option requires an argument -- q\n"},
      {{"-m"}, "unpix: option requires an argument -- m\n"},
      {{"-q", "abc", "a"}, ""},
      {{"-q", "4294967312", "a"}, ""},  // beyond 32 bits
      {{"-m", "k", "a"}, ""},
      {{"-m", "3000000", "a"}, ""},  // 3e9 bytes: beyond 32 bits
      {{"-m", "5000M", "a"}, ""},
      {{"--gray", "a"}, "unpix: illegal option -- -gray\n"},
      {{"-o"}, "unpix: option requires an argument -- o\n"},
      {{"-o", "", "a"}, ""},
      // An output file name with other than one selected file.
      {{"-o", "x.GIF", "a", "a"},
       "unpix: -o x.GIF is not a directory, so the arguments must select "
       "exactly one file (they select 2)\n"},
      {{"-o", "x.GIF", "none", "*.gif"},
       "unpix: -o x.GIF is not a directory, so the arguments must select "
       "exactly one file (they select 0)\n"},
      {{"-", "a", "-"}, "unpix: - may be given only once\n"},
      {{"-o", ".", "-"},
       "unpix: - writes to standard output and cannot be used with -o\n"},
  };
  for (const row& r : rows) {
    scratch_dir dir;
    dir.write("a.jpg", "junk");
    program_result run = run_unpix(dir, r.args);
    std::string label = r.args.empty() ? "(none)" : r.args[0];
    EXPECT_EQ(run.status, 1) << label;
    EXPECT_EQ(run.err, r.diagnostic + usage_text) << label;
    EXPECT_EQ(run.out, "") << label;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.jpg"}) << label;
  }
}

// Help and version on standard output with status 0, whatever follows;
// a switch error before them wins.
TEST(CommandLine, HelpAndVersion) {
  struct row {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  } rows[] = {
      {{"-h"}, usage_text, "", 0},
      {{"--help"}, usage_text, "", 0},
      {{"-b", "-h", "a.jpg"}, usage_text, "", 0},
      {{"-V"}, banner_text, "", 0},
      {{"--version", "a.jpg"}, banner_text, "", 0},
      {{"-dV"}, banner_text, banner_text, 0},  // -d's banner on standard error
      {{"-x", "-h"}, "", "unpix: illegal option -- x\n" + usage_text, 1},
  };
  for (const row& r : rows) {
    scratch_dir dir;
    dir.write("a.jpg", "junk");
    program_result run = run_unpix(dir, r.args);
    EXPECT_EQ(run.status, r.status) << r.args[0];
    EXPECT_EQ(run.out, r.out) << r.args[0];
    EXPECT_EQ(run.err, r.err) << r.args[0];
    EXPECT_EQ(dir.names(), std::vector<std::string>{"a.jpg"}) << r.args[0];
  }
}

TEST(CommandLine, BannerOnceAndEveryArgumentTried) {
  scratch_dir dir;
  program_result run = run_unpix(dir, {"-d", "-d", "x", "y.jpg"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, banner_text +
                         "No files matching x.JPG\n"
                         "No files matching y.jpg\n");
}

// Installs the handlers through run_program, then raises the signal while
// a file's record is active whose release_all would abort.
void raise_during_decode(int signal_number) {
  for (int s : stop_signals) std::signal(s, SIG_DFL);
  std::vector<std::string> words = {"unpix", "no-such-file-anywhere"};
  std::vector<char*> argv = argv_of(words);
  run_program(2, argv.data());
  static system_methods sys{};
  install_error_methods(sys);
  sys.release_all = [] { std::abort(); };
  std::raise(signal_number);
  std::exit(2);
}

// The handler ends the process at once with status 1, without touching the
// memory manager of the file in progress.
TEST(StopSignal, EndsAtOnceWithStatusOne) {
  for (int s : stop_signals)
    EXPECT_EXIT(raise_during_decode(s), testing::ExitedWithCode(1), "") << s;
}

sighandler_t disposition(int signal_number) {
  struct sigaction now {};
  sigaction(signal_number, nullptr, &now);
  return now.sa_handler;
}

// A stop signal ignored at start stays ignored; the others get the
// handler; SIGXFSZ is ignored. The dispositions are restored afterwards.
TEST(StopSignal, IgnoredAtStartStaysIgnored) {
  saved_dispositions saved;
  for (int ignored : stop_signals) {
    for (int s : stop_signals) std::signal(s, s == ignored ? SIG_IGN : SIG_DFL);
    std::signal(SIGXFSZ, SIG_DFL);
    install_stop_handlers();
    for (int s : stop_signals)
      EXPECT_EQ(disposition(s), s == ignored ? SIG_IGN : handle_stop_signal)
          << "ignored " << ignored << ", checked " << s;
    EXPECT_EQ(disposition(SIGXFSZ), SIG_IGN);
  }
}

}  // namespace
