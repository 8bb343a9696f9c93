// Per-file processing: wildcard expansion, output names, the overwrite
// question, the per-file decode and the progress display.

#include "frontend/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "frontend/decode.h"
#include "frontend/options.h"

namespace {

// Large stdio buffers, so that the system sees few large reads and writes
// (the byte source still takes 4096 bytes per refill). One file of each
// kind is open at a time.
constexpr std::size_t kOutputBufferSize = std::size_t{1} << 20;
constexpr std::size_t kInputBufferSize = std::size_t{1} << 18;
alignas(64) char output_buffer[kOutputBufferSize];
alignas(64) char input_buffer[kInputBufferSize];

// What the stop-signal handler must undo, prepared before decoding
// begins: a progress frame on screen (its line is ended), and the
// temporary output file (removed).
volatile std::sig_atomic_t progress_line_open = 0;
volatile std::sig_atomic_t temporary_armed = 0;
char temporary_path[PATH_MAX];

bool is_separator(char c) { return c == '/' || c == ':' || c == '\\'; }

char fold_case(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when the output name designates the opened input file itself
// (the same file reached by another spelling, or a link to it).
bool is_same_file(std::FILE* input, const std::string& output_name) {
  struct stat in_info, out_info;
  if (fstat(fileno(input), &in_info) != 0) return false;
  if (stat(output_name.c_str(), &out_info) != 0) return false;
  return in_info.st_dev == out_info.st_dev && in_info.st_ino == out_info.st_ino;
}

struct file_names {
  const std::string* input;
  const std::string* output;
};

// Runs after the settings are applied, before the reader is selected.
void announce(decoder_state&, void* context) {
  const file_names& names = *static_cast<const file_names*>(context);
  std::fprintf(stderr, "Decompressing %s => %s\n", names.input->c_str(),
               names.output->c_str());
}

}  // namespace

std::size_t directory_prefix_length(const std::string& name) {
  for (std::size_t i = name.size(); i > 0; i--)
    if (is_separator(name[i - 1])) return i;
  return 0;
}

std::string search_pattern(const std::string& argument) {
  std::size_t start = directory_prefix_length(argument);
  if (argument.find('.', start) != std::string::npos) return argument;
  return argument + ".JPG";
}

std::string output_name(const std::string& input_name,
                        file_format output_format) {
  std::string name = input_name;
  std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot >= directory_prefix_length(name))
    name.resize(dot);
  return name + format_entry(output_format).extension;
}

bool wildcard_match(const std::string& pattern, const std::string& name) {
  // Greedy match with one backtrack point: the last "*" seen.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' ||
                fold_case(pattern[p]) == fold_case(name[n]))) {
      p++;
      n++;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') p++;
  return p == pattern.size();
}

std::vector<std::string> matching_files(const std::string& pattern) {
  std::size_t split = directory_prefix_length(pattern);
  std::string prefix = pattern.substr(0, split);
  std::string file_pattern = pattern.substr(split);
  std::vector<std::string> names;
  DIR* dir = opendir(prefix.empty() ? "." : prefix.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.empty() || name[0] == '.') continue;
    if (!wildcard_match(file_pattern, name)) continue;
    std::string path = prefix + name;
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    names.push_back(path);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

int expand_and_process(const char* argument) {
  std::string pattern = search_pattern(argument);
  // A name without wildcards that exists as a regular file is exactly
  // that file, whatever else the search would match (other letter case,
  // a leading ".").
  if (pattern.find_first_of("*?") == std::string::npos) {
    struct stat info;
    if (stat(pattern.c_str(), &info) == 0 && S_ISREG(info.st_mode))
      return process_file(pattern);
  }
  std::vector<std::string> names = matching_files(pattern);
  if (names.empty()) {
    std::fprintf(stderr, "No files matching %s\n", pattern.c_str());
    return 0;
  }
  for (const std::string& name : names)
    if (process_file(name) != 0) return 1;
  return 0;
}

int confirm_overwrite(const std::string& name, std::FILE* answers,
                      std::FILE* messages) {
  // Existence, not readability: an unreadable file is still worth asking
  // about before it is replaced.
  struct stat info;
  if (stat(name.c_str(), &info) != 0) return 1;
  for (;;) {
    std::fprintf(messages, "%s already exists, overwrite it? [y/n] ",
                 name.c_str());
    std::fflush(messages);
    int answer = std::fgetc(answers);
    if (answer == EOF) {
      std::fprintf(messages, "\nunpix: no answer, %s not overwritten\n",
                   name.c_str());
      return 0;
    }
    // One typed line gives one answer: drop the rest of it.
    if (answer != '\n') {
      int c;
      do c = std::fgetc(answers);
      while (c != EOF && c != '\n');
    }
    if (answer == 'y' || answer == 'Y') return 1;
    if (answer == 'n' || answer == 'N') return 0;
  }
}

std::string temporary_name(const std::string& output_name, long process,
                           unsigned attempt) {
  std::size_t slash = output_name.rfind('/');
  std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  std::string suffix = std::to_string(process);
  suffix.insert(suffix.begin(), '.');
  suffix.push_back('-');
  suffix.append(std::to_string(attempt));
  // "." + file name + suffix stays within the longest name of a directory
  // entry; a long file name is cut.
  std::size_t room = NAME_MAX - 1 - suffix.size();
  std::string name = output_name.substr(0, start);
  name.push_back('.');
  name.append(output_name, start, room);
  name.append(suffix);
  return name;
}

namespace {

// The checks that creating the output under its own name used to make: a
// directory, or a file this process may not write, is not replaced.
bool output_replaceable(const std::string& name) {
  struct stat info;
  if (stat(name.c_str(), &info) != 0) return true;
  if (S_ISDIR(info.st_mode)) return false;
  return faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0;
}

void disarm_temporary() {
  temporary_armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

// Creates the temporary file beside the output, exclusively, with the
// permissions a new file gets (0666 less the umask), and arms the stop
// handler to remove it. Its name is left in temp_name. Null on failure.
std::FILE* create_temporary(const std::string& output_name,
                            std::string& temp_name) {
  for (unsigned attempt = 0; attempt < 100; attempt++) {
    temp_name =
        temporary_name(output_name, static_cast<long>(getpid()), attempt);
    if (temp_name.size() >= sizeof temporary_path) return nullptr;
    // The name is in place before the file exists, so the handler can
    // remove it from the moment it is created.
    std::memcpy(temporary_path, temp_name.c_str(), temp_name.size() + 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    temporary_armed = 1;
    int fd =
        open(temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      std::FILE* file = fdopen(fd, "wb");
      if (file == nullptr) {
        close(fd);
        unlink(temp_name.c_str());
        disarm_temporary();
      }
      return file;
    }
    disarm_temporary();
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

}  // namespace

void end_progress_line() {
  if (!progress_line_open) return;
  progress_line_open = 0;
  std::fputc('\n', stderr);
}

void undo_on_stop() {
  if (progress_line_open) {
    ssize_t ignored = write(STDERR_FILENO, "\n", 1);
    (void)ignored;
  }
  if (temporary_armed) unlink(temporary_path);
}

int process_file(const std::string& input_name) {
  std::FILE* input = std::fopen(input_name.c_str(), "rb");
  if (input == nullptr) {
    std::fprintf(stderr, "unpix: can't open %s\n", input_name.c_str());
    return 0;
  }
  std::setvbuf(input, input_buffer, _IOFBF, kInputBufferSize);
  std::string out_name = output_name(input_name, options.output_format);
  if (is_same_file(input, out_name)) {
    std::fprintf(stderr, "unpix: %s is the input file itself, skipped\n",
                 out_name.c_str());
    std::fclose(input);
    return 0;
  }
  if (!confirm_overwrite(out_name)) {
    std::fclose(input);
    return 0;
  }
  // The image goes to a temporary file that takes the output's name only
  // when it is complete; until then a file under that name stays as it was.
  std::string temp_name;
  std::FILE* output = nullptr;
  if (output_replaceable(out_name))
    output = create_temporary(out_name, temp_name);
  if (output == nullptr) {
    std::fprintf(stderr, "unpix: can't create %s\n", out_name.c_str());
    std::fclose(input);
    return 0;
  }
  std::setvbuf(output, output_buffer, _IOFBF, kOutputBufferSize);
  file_names names{&input_name, &out_name};
  bool quiet = options.trace_count == 0;
  bool show = quiet && isatty(STDERR_FILENO);
  int status = decode_stream(input, output, options,
                             show ? show_progress : nullptr, announce, &names);
  if (status == 0 && show) {
    std::fputs("\r                \r", stderr);
    progress_line_open = 0;
  }
  std::fflush(stderr);
  std::fclose(input);
  bool written = std::fclose(output) == 0;
  if (status == 0 && written)
    written = std::rename(temp_name.c_str(), out_name.c_str()) == 0;
  if (status == 0 && !written) {
    end_progress_line();
    std::fprintf(stderr, "unpix: can't write %s\n", out_name.c_str());
    status = 1;
  }
  if (status != 0) unlink(temp_name.c_str());
  disarm_temporary();
  return status;
}

void show_progress(decoder_state& st, std::int32_t done, std::int32_t total) {
  // 64-bit product: done * 100 cannot overflow; total 0 shows 0%.
  std::int32_t percent =
      total > 0 ? static_cast<std::int32_t>(static_cast<std::int64_t>(done) *
                                            100 / total)
                : 0;
  // Set first: a stop signal in the middle of the frame still ends its line.
  progress_line_open = 1;
  if (st.pass_count > 1)
    std::fprintf(stderr, "\rPass %d/%d: %3d%% ", st.passes_done + 1,
                 st.pass_count, percent);
  else
    std::fprintf(stderr, "\r %3d%% ", percent);
  std::fflush(stderr);
}
