// Scratch directories and whole-program runs (posix_spawn or fork, wait).

#include "tests/support/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

// Runs programs for tests with their standard streams redirected, and manages the scratch
// directories they run in. Both runners put the input into a temporary file, build the child's
// words, start it, wait for it, and only then read the output files back. Files rather than pipes
// let a child write a lot of output without stalling on a parent that is not reading yet.
// run_binary simply blocks until the child ends; run_binary_as_user forks, so that it can change
// the child's set-up before exec, and then polls, so that it can empty the terminal and send a
// signal meanwhile. If the set-up fails, the result keeps its defaults.
extern char** environ;

namespace {

// The child writes through a duplicate of this descriptor, which shares the file offset, so
// without the rewind reading would start at the end of its output.
std::string read_stream(std::FILE* f) {
  std::string s;
  std::fflush(f);
  std::rewind(f);
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    s.append(buffer, got);
  return s;
}

// argv and envp of a child, built before it starts.
struct child_words {
  // The pointer vectors refer to the characters of these strings: the object must live until the
  // child has started, and a copy would still point into the original.
  std::vector<std::string> words, variables;
  std::vector<char*> argv, envp;

  child_words(const std::string& program_name,
              const std::vector<std::string>& args,
              const environment_additions& env) {
    words.push_back(program_name);
    words.insert(words.end(), args.begin(), args.end());
    // Pointers are taken only once the vector is complete; growing it afterwards could move the
    // strings and leave argv dangling.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (char** e = environ; *e; e++) {
      std::string v = *e;
      bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
        // The "=" is part of the comparison, so an addition named PATH replaces "PATH=/bin" but
        // leaves "PATHEXT=x" alone.
        return v.compare(0, kv.first.size() + 1, kv.first + "=") == 0;
      });
      if (!replaced) variables.push_back(v);
    }
    for (const auto& [name, value] : env)
      variables.push_back(name + "=" + value);
    for (std::string& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
  }
};

int decode_wait_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // A program ended by signal 15 gives 143, as in a shell; a program that itself exits with 143
  // looks the same.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Reads what is there without blocking (the descriptor is non-blocking).
void drain(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    // Nothing to read yet, end of file and a real error all end the loop alike; the caller learns
    // from waitpid, not from here, that the program is over.
    if (got <= 0) return;
    into.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

scratch_dir::scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base && *base ? base : "/tmp") + "/unpix-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

scratch_dir::~scratch_dir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string scratch_dir::file(const std::string& name) const {
  return path_ + "/" + name;
}

void scratch_dir::write(const std::string& name,
                        const std::string& bytes) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string scratch_dir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

bool scratch_dir::exists(const std::string& name) const {
  std::error_code ignored;
  return std::filesystem::exists(file(name), ignored);
}

void scratch_dir::make_dir(const std::string& name) const {
  std::filesystem::create_directories(file(name));
}

std::vector<std::string> scratch_dir::names(const std::string& name) const {
  std::vector<std::string> result;
  for (const auto& entry :
       std::filesystem::directory_iterator(name.empty() ? path_ : file(name)))
    result.push_back(entry.path().filename().string());
  // The directory iterator gives entries in no fixed order; sorting lets tests compare whole
  // lists.
  std::sort(result.begin(), result.end());
  return result;
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH element, as in the middle of "/bin::/usr/bin", means the current directory.
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
    std::error_code ec;
    // Directories can pass the X_OK test too, hence the check for a regular file.
    if (std::filesystem::is_regular_file(full, ec) &&
        access(full.c_str(), X_OK) == 0)
      return full;
  }
  return "";
}

program_result run_binary(const std::string& binary,
                          const std::string& program_name,
                          const std::string& directory,
                          const std::vector<std::string>& args,
                          const std::string& input,
                          const environment_additions& env) {
  program_result result;
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (!in || !out || !err) {
    for (std::FILE* f : {in, out, err})
      if (f) std::fclose(f);
    return result;
  }
  std::fwrite(input.data(), 1, input.size(), in);
  std::fflush(in);
  std::rewind(in);

  // Everything the child needs is built before the spawn.
  child_words child(program_name, args, env);

  // posix_spawn rather than fork: the child shares the parent's memory
  // until exec, so a large (or sanitizer-instrumented) test process does
  // not pay for copying its page tables on every run.
  std::fflush(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the order added and before exec, so a relative binary name is looked up
  // from directory.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawn_file_actions_adddup2(&actions, fileno(in), 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, child.argv.data(),
                  child.envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid > 0) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid)
      result.status = decode_wait_status(wstatus);
    result.out = read_stream(out);
    result.err = read_stream(err);
  }
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return result;
}

program_result run_binary_as_user(const std::string& binary,
                                  const std::string& program_name,
                                  const std::string& directory,
                                  const std::vector<std::string>& args,
                                  const run_options& options) {
  program_result result;
  auto is_closed = [&](int fd) {
    return std::find(options.closed.begin(), options.closed.end(), fd) !=
           options.closed.end();
  };
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int master = -1, slave = -1;
  // Standard output on the terminal needs the pseudo-terminal even when standard error goes to its
  // file.
  const bool terminal = options.terminal || options.output_on_terminal;
  if (terminal) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0)
      slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    if (slave >= 0) {
      termios mode;
      tcgetattr(slave, &mode);
      // Raw mode turns off output processing, so a newline arrives as written and not as carriage
      // return plus newline.
      cfmakeraw(&mode);
      tcsetattr(slave, TCSANOW, &mode);
      // drain relies on this: a blocking read would hang the polling loop while the program is
      // silent.
      fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
  }
  auto close_all = [&] {
    for (std::FILE* f : {in, out, err})
      if (f) std::fclose(f);
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  };
  if (!in || !out || !err || (terminal && slave < 0)) {
    close_all();
    return result;
  }
  std::fwrite(options.input.data(), 1, options.input.size(), in);
  std::fflush(in);
  std::rewind(in);
  child_words child(program_name, args, options.env);
  const int sources[3] = {fileno(in),
                          options.output_on_terminal ? slave : fileno(out),
                          options.terminal ? slave : fileno(err)};
  rlimit limit{};
  if (options.file_size_limit >= 0)
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(options.file_size_limit);

  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (chdir(directory.c_str()) != 0) _exit(126);
    for (int fd = 0; fd < 3; fd++)
      if (!is_closed(fd) && dup2(sources[fd], fd) < 0) _exit(126);
    for (int fd : sources)
      if (fd > 2) close(fd);
    if (master >= 0) close(master);
    // Closing comes after the redirections, so that no dup2 fills a requested gap again.
    for (int fd = 0; fd < 3; fd++)
      if (is_closed(fd)) close(fd);
    // Ignored signals stay ignored across exec, so whatever the test process ignores is reset
    // first; the requested ones are then ignored on top.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ})
      signal(s, SIG_DFL);
    for (int s : options.ignored_signals) signal(s, SIG_IGN);
    if (options.file_size_limit >= 0 && setrlimit(RLIMIT_FSIZE, &limit) != 0)
      _exit(126);
    if (options.umask >= 0) umask(static_cast<mode_t>(options.umask));
    execve(binary.c_str(), child.argv.data(), child.envp.data());
    // Reached only when execve fails: status 127 means the program did not start, 126 that a
    // set-up step before it failed.
    _exit(127);
  }
  // While the parent held the slave open, the master would never report that the last writer is
  // gone, and the final read loop would run to its limit. Setting it to -1 keeps close_all from
  // closing the number twice.
  if (slave >= 0) {
    close(slave);
    slave = -1;
  }
  if (pid > 0) {
    std::string terminal_text;
    int wstatus = 0;
    for (;;) {
      // Checked before draining, so text written before the exit was noticed still gets a read.
      // The break below also means that kill is only reached while the child is not yet reaped,
      // when its pid cannot belong to another process.
      pid_t done = waitpid(pid, &wstatus, WNOHANG);
      if (master >= 0) drain(master, terminal_text);
      if (done == pid) break;
      if (options.signal_when && !result.signal_sent &&
          options.signal_when(terminal_text)) {
        kill(pid, options.signal_number);
        result.signal_sent = true;
      }
      if (master >= 0) {
        pollfd p{master, POLLIN, 0};
        poll(&p, 1, 1);
      } else {
        usleep(1000);
      }
    }
    // The terminal passes on what the program wrote after a delay: read
    // until it reports that every writer is gone and nothing is left.
    for (int wait = 0; master >= 0 && wait < 200; wait++) {
      char buffer[4096];
      ssize_t got = read(master, buffer, sizeof buffer);
      if (got > 0) {
        terminal_text.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      // End of file or an error other than EAGAIN means the terminal is finished. Otherwise the
      // loop waits 10 ms and tries again, at most 200 times or about 2 seconds, which also bounds
      // the wait when a background process keeps the terminal open.
      if (got == 0 || errno != EAGAIN) break;
      pollfd p{master, POLLIN, 0};
      poll(&p, 1, 10);
    }
    result.status = decode_wait_status(wstatus);
    if (!is_closed(1))
      result.out = options.output_on_terminal ? terminal_text : read_stream(out);
    // The terminal is a single stream: with both outputs on it, out and err hold the same mixed
    // text.
    result.err = options.terminal ? terminal_text
                 : is_closed(2)   ? std::string()
                                  : read_stream(err);
  }
  close_all();
  return result;
}
