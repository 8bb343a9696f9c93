// Whole-program runs for tests: a scratch directory that disappears with
// everything in it, and a routine that starts a program in such a directory
// with given arguments, environment additions and standard-input text, and
// collects its exit status, standard output and standard error; the same
// with closed descriptors, a file-size limit, a umask, ignored signals,
// standard error (and output) on a pseudo-terminal or a signal sent while
// it runs; and a PATH search for installed programs (the external image
// readers).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// A fresh, empty directory under the system's temporary directory, removed
// with its contents when the object dies.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name.
  std::string file(const std::string& name) const;
  // Creates or replaces a file (name relative to the directory; a
  // subdirectory must exist already).
  void write(const std::string& name, const std::string& bytes) const;
  // The file's bytes; empty when it cannot be read.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  void make_dir(const std::string& name) const;
  // Entry names (without "." and ".."), sorted; name is a subdirectory.
  std::vector<std::string> names(const std::string& name = "") const;

 private:
  std::string path_;
};

struct program_result {
  // The exit status, or 128 + signal number when a signal ended the
  // program, or -1 when it could not be started.
  int status = -1;
  std::string out;
  std::string err;
  bool signal_sent = false;  // run_options::signal_when came true in time
};

using environment_additions = std::vector<std::pair<std::string, std::string>>;

// Runs binary with argv[0] = program_name and the given arguments, in
// directory, with input as its standard input and the environment of this
// process plus (or with replaced) the given variables.
program_result run_binary(const std::string& binary,
                          const std::string& program_name,
                          const std::string& directory,
                          const std::vector<std::string>& args,
                          const std::string& input = "",
                          const environment_additions& env = {});

// How run_binary_as_user starts the program.
struct run_options {
  std::string input;  // the standard input text (when 0 is not closed)
  environment_additions env;
  std::vector<int> closed;         // of 0, 1, 2: closed in the program
  long long file_size_limit = -1;  // >= 0: RLIMIT_FSIZE
  int umask = -1;                  // >= 0: the program's umask
  // Ignored when the program starts (as by trap '' or nohup); every other
  // stop signal and SIGXFSZ start with their default action.
  std::vector<int> ignored_signals;
  bool terminal = false;  // standard error on a pseudo-terminal (raw mode)
  bool output_on_terminal = false;  // standard output on it too
  // When set: polled about every millisecond while the program runs, with
  // what the terminal has received so far; once it returns true,
  // signal_number is sent to the program (once).
  std::function<bool(const std::string& terminal_text)> signal_when;
  int signal_number = 0;
};

// Runs binary like run_binary, with the set-up of options done in the
// child between fork and exec. With a closed descriptor the matching
// field of the result stays empty; with a terminal, err holds what the
// terminal received (out too, when standard output is on it).
program_result run_binary_as_user(const std::string& binary,
                                  const std::string& program_name,
                                  const std::string& directory,
                                  const std::vector<std::string>& args,
                                  const run_options& options);

// The full name of an installed program found through PATH (an executable
// regular file), or "" when there is none.
std::string find_program(const std::string& name);

#ifdef UNPIX_BINARY
// The built unpix, started as "unpix".
inline program_result run_unpix(const scratch_dir& dir,
                                const std::vector<std::string>& args,
                                const std::string& input = "",
                                const environment_additions& env = {}) {
  return run_binary(UNPIX_BINARY, "unpix", dir.path(), args, input, env);
}

inline program_result run_unpix_as_user(const scratch_dir& dir,
                                        const std::vector<std::string>& args,
                                        const run_options& options) {
  return run_binary_as_user(UNPIX_BINARY, "unpix", dir.path(), args, options);
}
#endif
