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
constexpr std::size_t output_buffer_size = std::size_t{1} << 20;
constexpr std::size_t input_buffer_size = std::size_t{1} << 18;
alignas(64) char output_buffer[output_buffer_size];
alignas(64) char input_buffer[input_buffer_size];
// The standard streams keep theirs until the process ends ("-" may come
// before other files).
alignas(64) char standard_output_buffer[output_buffer_size];
alignas(64) char standard_input_buffer[input_buffer_size];

// What the stop-signal handler must undo, prepared before decoding
// begins: a progress frame on screen (its line is ended), and the
// temporary output file (removed).
volatile std::sig_atomic_t progress_line_open = 0;
volatile std::sig_atomic_t temporary_armed = 0;
char temporary_path[PATH_MAX];

// False while standard input carries an image: the overwrite question then
// finds no answer.
bool answers_on_standard_input = true;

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

std::string destination_name(const std::string& input_name,
                             const option_settings& settings) {
  const std::string& place = settings.output_path;
  if (place.empty()) return output_name(input_name, settings.output_format);
  if (!settings.output_path_is_directory) return place;
  std::string name = output_name(input_name, settings.output_format);
  name.erase(0, directory_prefix_length(name));
  return place.back() == '/' ? place + name : place + "/" + name;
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

std::vector<std::string> selected_files(const std::string& pattern) {
  // A name that exists as a regular file is exactly that file, whatever
  // else the search would match (other letter case, a leading ".", the
  // name read as a pattern when it holds "*" or "?").
  struct stat info;
  if (stat(pattern.c_str(), &info) == 0 && S_ISREG(info.st_mode))
    return {pattern};
  return matching_files(pattern);
}

file_outcome process_selection(const std::string& pattern,
                               const std::vector<std::string>& names) {
  if (names.empty()) {
    std::fprintf(stderr, "No files matching %s\n", pattern.c_str());
    return file_outcome::no_output;
  }
  file_outcome result = file_outcome::done;
  for (const std::string& name : names) {
    file_outcome one = process_file(name);
    if (one == file_outcome::stop) return one;
    if (one == file_outcome::no_output) result = one;
  }
  return result;
}

file_outcome expand_and_process(const char* argument) {
  std::string pattern = search_pattern(argument);
  return process_selection(pattern, selected_files(pattern));
}

void set_answers_on_standard_input(bool on) { answers_on_standard_input = on; }

overwrite_answer confirm_overwrite(const std::string& name,
                                   std::FILE* answers, std::FILE* messages) {
  // Existence, not readability: an unreadable file is still worth asking
  // about before it is replaced.
  struct stat info;
  if (stat(name.c_str(), &info) != 0) return overwrite_answer::yes;
  for (;;) {
    std::fprintf(messages, "%s already exists, overwrite it? [y/n] ",
                 name.c_str());
    std::fflush(messages);
    int answer = answers == nullptr ? EOF : std::fgetc(answers);
    if (answer == EOF) {
      std::fprintf(messages, "\nunpix: no answer, %s not overwritten\n",
                   name.c_str());
      return overwrite_answer::none;
    }
    // One typed line gives one answer: drop the rest of it.
    if (answer != '\n') {
      int c;
      do c = std::fgetc(answers);
      while (c != EOF && c != '\n');
    }
    if (answer == 'y' || answer == 'Y') return overwrite_answer::yes;
    if (answer == 'n' || answer == 'N') return overwrite_answer::no;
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

// A directory, or a link to one, at the output name.
bool is_directory(const std::string& name) {
  struct stat info;
  return stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether a file at the output name may be replaced. The output is written
// to a temporary file and renamed over it, which the file's permissions do
// not stop; so a file this process may not write is kept, as opening it
// for writing would keep it.
bool output_replaceable(const std::string& name) {
  struct stat info;
  if (stat(name.c_str(), &info) != 0) return true;
  return faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) == 0;
}

// A device, a FIFO or a socket at the output name (not through a link).
// Such a file is written into, never replaced: renaming a regular file
// over it would destroy /dev/null or a pipe a reader waits on.
bool is_special_file(const std::string& name) {
  struct stat info;
  return lstat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
         !S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode);
}

// Opens a special output file for writing in place. Null on failure.
std::FILE* open_special_output(const std::string& name) {
  int fd = open(name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) close(fd);
  return file;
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

// The decode of one opened input to one opened output, with the progress
// display when standard error is a terminal (erased at the end) and the
// "Decompressing" line. Returns decode_stream's status.
int decode_with_progress(std::FILE* input, std::FILE* output,
                         file_names& names) {
  bool quiet = options.trace_count == 0;
  bool show = quiet && isatty(STDERR_FILENO);
  int status = decode_stream(input, output, options,
                             show ? show_progress : nullptr, announce, &names);
  if (status == 0 && show) {
    std::fputs("\r                \r", stderr);
    progress_line_open = 0;
  }
  std::fflush(stderr);
  return status;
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

file_outcome process_file(const std::string& input_name) {
  std::FILE* input = std::fopen(input_name.c_str(), "rb");
  if (input == nullptr) {
    std::fprintf(stderr, "unpix: can't open %s\n", input_name.c_str());
    return file_outcome::no_output;
  }
  std::setvbuf(input, input_buffer, _IOFBF, input_buffer_size);
  std::string out_name = destination_name(input_name, options);
  if (is_same_file(input, out_name)) {
    std::fprintf(stderr, "unpix: %s is the input file itself, skipped\n",
                 out_name.c_str());
    std::fclose(input);
    return file_outcome::no_output;
  }
  if (is_directory(out_name)) {
    std::fprintf(stderr, "unpix: can't create %s\n", out_name.c_str());
    std::fclose(input);
    return file_outcome::no_output;
  }
  if (!options.replace_existing) {
    overwrite_answer answer = confirm_overwrite(
        out_name, answers_on_standard_input ? stdin : nullptr);
    if (answer != overwrite_answer::yes) {
      std::fclose(input);
      return answer == overwrite_answer::no ? file_outcome::done
                                            : file_outcome::no_output;
    }
  }
  // The image goes to a temporary file that takes the output's name only
  // when it is complete; until then a file under that name stays as it was.
  // A device or a FIFO gets the image directly.
  std::string temp_name;
  std::FILE* output = nullptr;
  const bool special = is_special_file(out_name);
  if (special)
    output = open_special_output(out_name);
  else if (output_replaceable(out_name))
    output = create_temporary(out_name, temp_name);
  if (output == nullptr) {
    std::fprintf(stderr, "unpix: can't create %s\n", out_name.c_str());
    std::fclose(input);
    return file_outcome::no_output;
  }
  std::setvbuf(output, output_buffer, _IOFBF, output_buffer_size);
  file_names names{&input_name, &out_name};
  int status = decode_with_progress(input, output, names);
  std::fclose(input);
  bool written = std::fclose(output) == 0;
  if (status == 0 && written && !special)
    written = std::rename(temp_name.c_str(), out_name.c_str()) == 0;
  if (status == 0 && !written) {
    end_progress_line();
    std::fprintf(stderr, "unpix: can't write %s\n", out_name.c_str());
    status = 1;
  }
  if (status != 0 && !special) unlink(temp_name.c_str());
  disarm_temporary();
  return status == 0 ? file_outcome::done : file_outcome::stop;
}

file_outcome process_standard_streams() {
  // Nothing has been read from or written to either stream before.
  std::setvbuf(stdin, standard_input_buffer, _IOFBF, input_buffer_size);
  std::setvbuf(stdout, standard_output_buffer, _IOFBF, output_buffer_size);
  const std::string input_name = "standard input";
  const std::string out_name = "standard output";
  file_names names{&input_name, &out_name};
  // The writer flushes the stream and checks it for errors at its end.
  int status = decode_with_progress(stdin, stdout, names);
  return status == 0 ? file_outcome::done : file_outcome::stop;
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
