/*
 * Runs programs for tests through posix_spawn, with stdin, stdout and stderr connected to pipes,
 * and collects their output and exit status. Child's constructor starts the program and hands
 * stdin to a detached writer thread. wait() drains both output pipes with poll until each reaches
 * end of file, then reaps the process. The destructor kills and reaps a child that was never
 * waited for, and run_process does start and wait in one call. TempDir, read_file and write_file
 * support file checks, and lp_command_line searches /proc for an lp process by the HOME in its
 * environment.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace quillo::test {
namespace {

// Starts from this process's environ keyed by name, so a change replaces a variable rather than
// adding a second copy; entries without '=' are dropped, and std::map returns the result sorted by
// name. Example: environ HOME=/root and X=1 with changes {HOME: "/t", X: nullopt} gives
// ["HOME=/t"].
std::vector<std::string> merged_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into the strings' buffers, so `strings` must outlive the result and must not
// be resized while it is used; the trailing nullptr ends the list as argv and envp require.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// rc is itself an error number, as posix_spawn returns one, rather than -1 with errno set.
void check(int rc, const char* what) {
  if (rc != 0) throw std::runtime_error(std::string(what) + ": " + std::strerror(rc));
}

// Writes the input on a thread so a child that writes before reading cannot deadlock us.
void feed(int fd, std::string input) {
  // The thread owns fd and closes it when all input is written or a write fails, which is how the
  // child sees end of input. A write interrupted by a signal is retried; EPIPE from a child that
  // closed its stdin ends the feeding early.
  std::thread([fd, input = std::move(input)] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }).detach();
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const ProcessOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps every pipe end from surviving exec; the dup2 actions below create descriptors
  // 0 to 2 without the flag, so those are the only pipe ends the program keeps.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // The change of folder is a file action, so only the child's working folder changes.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
  // Copied because pointers() needs writable strings.
  auto args = argv;
  auto env = merged_environment(options.env);
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(env);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program; at(0) throws
  // std::out_of_range on an empty argv.
  const int rc = ::posix_spawn(&pid, args.at(0).c_str(), &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent closes its copies of the child's ends first, so the output pipes reach end of file
  // once the child and its descendants close them. On failure the parent's own ends are also
  // closed before check throws.
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    check(rc, ("spawn " + args.at(0)).c_str());
  }
  // Only the read ends are kept; the stdin write end belongs to the feeding thread. SIGPIPE is
  // then ignored for the whole test process, so writing to a child that has exited fails with
  // EPIPE and does not kill the test.
  pid_ = pid;
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  ::signal(SIGPIPE, SIG_IGN);
  feed(in_pipe[1], options.input);
}

// The moved-from Child gets pid -1, so its destructor neither kills nor waits.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), out_fd_(std::exchange(other.out_fd_, -1)), err_fd_(std::exchange(other.err_fd_, -1)) {}

Child::~Child() {
  // pid_ is set back to -1 by wait(), so this kills and reaps only a child that was never waited
  // for.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

ProcessResult Child::wait() {
  ProcessResult result;
  // Reading both pipes through one poll stops a child from blocking on a full stderr pipe while
  // stdout is being read, or the other way round.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A finished pipe has fd -1, which poll skips. A hang-up also sets revents, so the read
      // below then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // A read of 0 means end of file. Any failed read other than EINTR also closes that side, and
      // the loop ends when both sides are closed.
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  out_fd_ = err_fd_ = -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Example: exit(3) gives 3, and death by SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Starts the program and blocks until it exits and both pipes are drained.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Child child(argv, options);
  return child.wait();
}

TempDir::TempDir() {
  std::string pattern = "/tmp/quillo-test-XXXXXX";
  // mkdtemp replaces the six X's in place and creates the folder with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks to folders are skipped, so chmod never reaches outside the tree. Errors go into ec
    // instead of throwing, which a destructor must not do.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  // An error from remove_all is also left in ec and ignored.
  std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::string& path) {
  // Reads the whole file as bytes; an empty file gives "", and a file that cannot be opened
  // throws.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  // An existing file is truncated and replaced by `bytes`.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out << bytes;
}

std::string lp_command_line(const std::string& home) {
  // Entries in /proc/PID/environ end with NUL. Searching for NUL + HOME=home + NUL therefore
  // matches a whole entry only, and the NUL put in front of `environment` lets the first entry
  // match too. Example: home /tmp/x matches HOME=/tmp/x but not HOME=/tmp/xy.
  const std::string needle = std::string(1, '\0') + "HOME=" + home + '\0';
  // Entries that are not processes, and processes that are unreadable or have exited, fail
  // read_file and are skipped.
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string cmdline, environment;
    try {
      cmdline = read_file(e.path().string() + "/cmdline");
      environment = '\0' + read_file(e.path().string() + "/environ");
    } catch (...) {
      continue;
    }
    // The first NUL-ended argument must be exactly /usr/bin/lp.
    if (cmdline.starts_with(std::string("/usr/bin/lp") + '\0') && environment.find(needle) != std::string::npos)
      return cmdline;
  }
  return "";
}

}  // namespace quillo::test
