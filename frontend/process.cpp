// Per-file processing: wildcard expansion, output names, the overwrite
// question, the per-file decode and the progress display.

#include "frontend/process.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "frontend/decode.h"
#include "frontend/options.h"

namespace {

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

int process_file(const std::string& input_name) {
  std::FILE* input = std::fopen(input_name.c_str(), "rb");
  if (input == nullptr) {
    std::fprintf(stderr, "unpix: can't open %s\n", input_name.c_str());
    return 0;
  }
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
  std::FILE* output = std::fopen(out_name.c_str(), "wb");
  if (output == nullptr) {
    std::fprintf(stderr, "unpix: can't create %s\n", out_name.c_str());
    std::fclose(input);
    return 0;
  }
  file_names names{&input_name, &out_name};
  bool quiet = options.trace_count == 0;
  int status = decode_stream(input, output, options,
                             quiet ? show_progress : nullptr, announce, &names);
  if (status == 0 && quiet) std::fputs("\r                \r", stderr);
  std::fflush(stderr);
  std::fclose(input);
  if (std::fclose(output) != 0 && status == 0) {
    std::fprintf(stderr, "unpix: can't write %s\n", out_name.c_str());
    status = 1;
  }
  return status;
}

void show_progress(decoder_state& st, std::int32_t done, std::int32_t total) {
  // 64-bit product: done * 100 cannot overflow; total 0 shows 0%.
  std::int32_t percent =
      total > 0 ? static_cast<std::int32_t>(static_cast<std::int64_t>(done) *
                                            100 / total)
                : 0;
  if (st.pass_count > 1)
    std::fprintf(stderr, "\rPass %d/%d: %3d%% ", st.passes_done + 1,
                 st.pass_count, percent);
  else
    std::fprintf(stderr, "\r %3d%% ", percent);
  std::fflush(stderr);
}
