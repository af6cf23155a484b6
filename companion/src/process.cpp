#include "process.hpp"

#include "state.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

extern char** environ;

namespace quillo {
namespace {

using Stage = ProcessFailure::Stage;

// The caller's environment without the two secrets: curl gets the key on its standard input
// and the webhook in its configuration text, and lp and lpstat need neither.
std::vector<std::string> child_environment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("QUILLO_PRINT_TOKEN=") || entry.starts_with("QUILLO_EINK_WEBHOOK=")) continue;
    out.emplace_back(entry);
  }
  return out;
}

std::unexpected<ProcessFailure> failure(Stage stage, int code) { return std::unexpected(ProcessFailure{stage, os_error(code)}); }

// Closes the descriptors it holds when it goes out of scope.
struct Fds {
  int fd[6] = {-1, -1, -1, -1, -1, -1};  // in read/write, out read/write, err read/write
  ~Fds() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void close(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

std::expected<ProcessOutcome, ProcessFailure> run_program(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          std::string_view input, ErrorOutput error_output,
                                                          const RunLimits& limits) {
  // Our own end of the input pipe must not kill us when the child goes away early.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  Fds p;
  if (::pipe2(&p.fd[0], O_CLOEXEC) != 0) return failure(Stage::open_input, errno);
  if (::pipe2(&p.fd[2], O_CLOEXEC) != 0) return failure(Stage::start, errno);
  // A larger pipe for the output (a downloaded issue is megabytes) means fewer wake-ups on
  // both sides; when the system refuses, the default size serves as well.
  ::fcntl(p.fd[2], F_SETPIPE_SZ, 1 << 20);
  const bool collect_err = error_output == ErrorOutput::collect;
  if (collect_err && ::pipe2(&p.fd[4], O_CLOEXEC) != 0) return failure(Stage::start, errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, p.fd[3], 1);
  if (collect_err) {
    posix_spawn_file_actions_adddup2(&actions, p.fd[5], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_strings;
  argv_strings.reserve(args.size() + 1);
  argv_strings.push_back(program);
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_strings = child_environment();
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(e.data());
  env.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return failure(Stage::start, rc);
  p.close(0);
  p.close(3);
  p.close(5);

  ProcessOutcome outcome;
  std::optional<ProcessFailure> problem;
  std::size_t written = 0;
  if (input.empty()) {
    p.close(1);
  } else {
    ::fcntl(p.fd[1], F_SETFL, ::fcntl(p.fd[1], F_GETFL) | O_NONBLOCK);
  }
  constexpr std::size_t chunk = 1 << 20;
  using Clock = std::chrono::steady_clock;
  const bool timed = limits.time.has_value();
  const auto deadline = Clock::now() + limits.time.value_or(std::chrono::seconds(0));
  bool killed = false;
  auto kill_child = [&](Stage stage, std::string message) {
    ::kill(pid, SIGKILL);
    killed = true;
    problem = ProcessFailure{stage, std::move(message)};
  };
  while (!killed && (p.fd[1] >= 0 || p.fd[2] >= 0 || p.fd[4] >= 0)) {
    pollfd fds[3] = {{p.fd[1], POLLOUT, 0}, {p.fd[2], POLLIN, 0}, {p.fd[4], POLLIN, 0}};
    int timeout = -1;
    if (timed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        kill_child(Stage::time_limit, "did not finish within " + std::to_string(limits.time->count()) + " seconds");
        break;
      }
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    if (::poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      problem = ProcessFailure{Stage::wait, os_error(errno)};
      break;
    }
    if (fds[0].fd >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::write(p.fd[1], input.data() + written, input.size() - written);
      if (n >= 0) {
        written += static_cast<std::size_t>(n);
        if (written == input.size()) p.close(1);
      } else if (errno != EINTR && errno != EAGAIN) {
        if (!problem) problem = ProcessFailure{Stage::write_input, os_error(errno)};
        p.close(1);
      }
    }
    for (int i : {1, 2}) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // Read straight into the end of the collected text.
      std::string& sink = i == 1 ? outcome.out : outcome.err;
      const std::size_t used = sink.size();
      ssize_t n = 0;
      sink.resize_and_overwrite(used + chunk, [&](char* data, std::size_t) {
        n = ::read(fds[i].fd, data + used, chunk);
        return used + static_cast<std::size_t>(n > 0 ? n : 0);
      });
      if (n > 0) {
        if (i == 1 && sink.size() > limits.output) {
          kill_child(Stage::output_limit, "wrote more than " + std::to_string(limits.output) + " bytes");
          break;
        }
        continue;
      }
      if (n == 0 || errno != EINTR) {
        if (n < 0 && !problem) problem = ProcessFailure{Stage::wait, os_error(errno)};
        p.close(i == 1 ? 2 : 4);
      }
    }
  }
  p.close(1);
  p.close(2);
  p.close(4);

  int status = 0;
  // A child that closed its output may still run; the time limit holds until it exits.
  while (!killed && timed) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return failure(Stage::wait, errno);
    if (Clock::now() >= deadline) {
      kill_child(Stage::time_limit, "did not finish within " + std::to_string(limits.time->count()) + " seconds");
      break;
    }
    ::usleep(20'000);
  }
  if (killed || !timed) {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return failure(Stage::wait, errno);
    }
  }
  if (problem) return std::unexpected(*problem);
  outcome.exited = WIFEXITED(status);
  outcome.code = outcome.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return outcome;
}

}  // namespace quillo
