// Scratch directories and whole-program runs (posix_spawn, wait).

#include "tests/support/run_program.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace {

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

}  // namespace

scratch_dir::scratch_dir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base && *base ? base : "/tmp") + "/unpix-test-XXXXXX";
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

scratch_dir::~scratch_dir() {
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
  std::sort(result.begin(), result.end());
  return result;
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + name;
    std::error_code ec;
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
  std::vector<std::string> words;
  words.push_back(program_name);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  for (char** e = environ; *e; e++) {
    std::string v = *e;
    bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) {
      return v.compare(0, kv.first.size() + 1, kv.first + "=") == 0;
    });
    if (!replaced) variables.push_back(v);
  }
  for (const auto& [name, value] : env) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);

  // posix_spawn rather than fork: the child shares the parent's memory
  // until exec, so a large (or sanitizer-instrumented) test process does
  // not pay for copying its page tables on every run.
  std::fflush(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawn_file_actions_adddup2(&actions, fileno(in), 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(),
                  envp.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pid > 0) {
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) == pid) {
      if (WIFEXITED(wstatus))
        result.status = WEXITSTATUS(wstatus);
      else if (WIFSIGNALED(wstatus))
        result.status = 128 + WTERMSIG(wstatus);
    }
    result.out = read_stream(out);
    result.err = read_stream(err);
  }
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return result;
}
