#pragma once
// Starting real programs from tests: argv, environment changes, standard input, and the
// collected standard output, standard error and exit status.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillo::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// Environment changes applied on top of the test's own environment: a value sets the
// variable, std::nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessOptions {
  EnvChanges env;
  std::string input;
  std::optional<std::string> cwd;
};

// Options that only change the environment.
inline ProcessOptions with_env(const EnvChanges& env) {
  ProcessOptions options;
  options.env = env;
  return options;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A started child that the test waits for later (for races and kills).
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  Child(Child&&) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();
  int pid() const { return pid_; }
  ProcessResult wait();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// A fresh folder under /tmp that is removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);

// The command line (NUL-separated) of a running /usr/bin/lp started with `home` as its HOME, or
// "" while none runs.
std::string lp_command_line(const std::string& home);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace quillo::test
