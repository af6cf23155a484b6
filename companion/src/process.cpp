#include "process.hpp"

#include "memory_limit.hpp"
#include "state.hpp"
#include "unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

extern char** environ;

namespace quillo {
namespace {

using Stage = ProcessFailure::Stage;
using Clock = std::chrono::steady_clock;

// The caller's environment without the two secrets: curl gets the key on its standard input
// and the webhook in its configuration text, and lp and lpstat need neither.
// SSLKEYLOGFILE would have curl write the TLS session keys, with which a recording of the
// connection shows the key, to a file.
std::vector<std::string> child_environment(bool bare) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (bare && !(entry.starts_with("ASAN_OPTIONS=") || entry.starts_with("UBSAN_OPTIONS=") ||
                  entry.starts_with("LSAN_OPTIONS="))) {
      continue;
    }
    if (entry.starts_with("QUILLO_PRINT_TOKEN=") || entry.starts_with("QUILLO_EINK_WEBHOOK=") ||
        entry.starts_with("SSLKEYLOGFILE=")) {
      continue;
    }
    out.emplace_back(entry);
  }
  return out;
}

// Sets the run's address-space and CPU-time limits on the started child.
void limit_child(pid_t pid, const RunLimits& limits) {
  if (limits.address_space && address_space_limits_apply()) {
    const rlimit bound{*limits.address_space, *limits.address_space};
    ::prlimit(pid, RLIMIT_AS, &bound, nullptr);
  }
  if (limits.cpu_seconds) {
    const rlimit bound{*limits.cpu_seconds, *limits.cpu_seconds + 1};
    ::prlimit(pid, RLIMIT_CPU, &bound, nullptr);
  }
}

std::unexpected<ProcessFailure> failure(Stage stage, int code) { return std::unexpected(ProcessFailure{stage, os_error(code)}); }

// The strings as exec takes them: pointers into `strings`, ending in a null pointer.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// posix_spawn's file actions and attributes: the child starts with default signal dispositions
// (SIGPIPE included, which this process ignores) and an empty signal mask.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;

  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &empty);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A pipe to one of the child's standard streams. The child's end goes to the child as it
// starts and is closed here once it runs; this process keeps the other end until the stream
// is done.
class Pipe {
 public:
  // Makes the pipe for the child's `stream`: 0 is read by the child, 1 and 2 are written.
  // Returns 0 or the errno of the failure.
  int make(int stream) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    const bool child_reads = stream == STDIN_FILENO;
    stream_ = stream;
    theirs_ = UniqueFd(ends[child_reads ? 0 : 1]);
    ours_ = UniqueFd(ends[child_reads ? 1 : 0]);
    return 0;
  }
  void hand_over(SpawnSetup& setup) const {
    posix_spawn_file_actions_adddup2(&setup.actions, theirs_.get(), stream_);
  }
  void started() { theirs_.reset(); }
  int fd() const { return ours_.get(); }
  bool done() const { return !ours_; }
  void finish() { ours_.reset(); }

 private:
  UniqueFd ours_;
  UniqueFd theirs_;
  int stream_ = -1;
};

// The child's standard input: the bytes written as the child takes them, then closed.
class InputPipe : public Pipe {
 public:
  void start(std::string_view input) {
    rest_ = input;
    if (rest_.empty()) {
      finish();
    } else {
      ::fcntl(fd(), F_SETFL, ::fcntl(fd(), F_GETFL) | O_NONBLOCK);
    }
  }
  // Writes what the pipe takes now. A failed write ends the input; its failure is returned.
  std::optional<ProcessFailure> on_ready() {
    const ssize_t n = ::write(fd(), rest_.data(), rest_.size());
    if (n >= 0) {
      rest_.remove_prefix(static_cast<std::size_t>(n));
      if (rest_.empty()) finish();
      return std::nullopt;
    }
    if (errno == EINTR || errno == EAGAIN) return std::nullopt;
    ProcessFailure failed{Stage::write_input, os_error(errno)};
    finish();
    return failed;
  }

 private:
  std::string_view rest_;
};

// One of the child's output streams, collected whole.
class OutputPipe : public Pipe {
 public:
  explicit OutputPipe(std::string& sink) : sink_(sink) {}
  // Reads what is there straight into the end of the collected text. The end of the stream
  // or a failed read finishes it; the failure is returned.
  std::optional<ProcessFailure> on_ready() {
    constexpr std::size_t chunk = 1 << 20;
    const std::size_t used = sink_.size();
    ssize_t n = 0;
    sink_.resize_and_overwrite(used + chunk, [&](char* data, std::size_t) {
      n = ::read(fd(), data + used, chunk);
      return used + static_cast<std::size_t>(n > 0 ? n : 0);
    });
    if (n > 0 || (n < 0 && errno == EINTR)) return std::nullopt;
    std::optional<ProcessFailure> failed;
    if (n < 0) failed = ProcessFailure{Stage::wait, os_error(errno)};
    finish();
    return failed;
  }

 private:
  std::string& sink_;
};

// One run of a program: started, its streams pumped while the pipes are ready, then waited for.
class Child {
 public:
  explicit Child(const RunLimits& limits) : limits_(limits) {}

  std::expected<void, ProcessFailure> start(const std::string& program, const std::vector<std::string>& args,
                                            std::string_view input, ErrorOutput error_output, int descriptor_3) {
    if (const int err = in_.make(STDIN_FILENO)) return failure(Stage::open_input, err);
    if (const int err = out_.make(STDOUT_FILENO)) return failure(Stage::start, err);
    // A larger pipe for the output (a downloaded issue is megabytes) means fewer wake-ups on
    // both sides; when the system refuses, the default size serves as well.
    ::fcntl(out_.fd(), F_SETPIPE_SZ, 1 << 20);
    const bool collect_err = error_output == ErrorOutput::collect;
    if (collect_err) {
      if (const int err = err_.make(STDERR_FILENO)) return failure(Stage::start, err);
    }

    std::vector<std::string> argv_strings;
    argv_strings.reserve(args.size() + 1);
    argv_strings.push_back(program);
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = child_environment(limits_.bare_environment);
    const int rc = [&] {
      SpawnSetup setup;
      in_.hand_over(setup);
      out_.hand_over(setup);
      if (collect_err) {
        err_.hand_over(setup);
      } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      }
      // After the standard streams, which may have been at 3 here; dup2 clears close-on-exec.
      if (descriptor_3 >= 0) posix_spawn_file_actions_adddup2(&setup.actions, descriptor_3, 3);
      return ::posix_spawn(&pid_, program.c_str(), &setup.actions, &setup.attr, c_strings(argv_strings).data(),
                           c_strings(env_strings).data());
    }();
    if (rc != 0) return failure(Stage::start, rc);
    restore_address_space(pid_);
    limit_child(pid_, limits_);
    deadline_ = Clock::now() + limits_.time.value_or(std::chrono::seconds(0));
    in_.started();
    out_.started();
    err_.started();
    in_.start(input);
    return {};
  }

  // Writes the input and collects the output until every stream is done, a limit is passed
  // or waiting for the pipes fails.
  void pump() {
    while (!killed_ && !(in_.done() && out_.done() && err_.done())) {
      int timeout = -1;
      if (limits_.time) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
        if (left <= 0) {
          kill_past_time();
          break;
        }
        timeout = static_cast<int>(std::min<long long>(left, 60'000));
      }
      pollfd fds[3] = {{in_.fd(), POLLOUT, 0}, {out_.fd(), POLLIN, 0}, {err_.fd(), POLLIN, 0}};
      if (::poll(fds, 3, timeout) < 0) {
        if (errno == EINTR) continue;
        problem_ = ProcessFailure{Stage::wait, os_error(errno)};
        break;
      }
      if (ready(fds[0])) note(in_.on_ready());
      if (ready(fds[1])) {
        note(out_.on_ready());
        if (outcome_.out.size() > limits_.output) {
          kill(ProcessFailure{Stage::output_limit, "wrote more than " + std::to_string(limits_.output) + " bytes"});
          break;
        }
      }
      if (ready(fds[2])) note(err_.on_ready());
    }
    in_.finish();
    out_.finish();
    err_.finish();
  }

  // Waits for the exit; a child that closed its output may still run, and the time limit
  // holds until it exits.
  std::expected<ProcessOutcome, ProcessFailure> finish() {
    int status = 0;
    while (!killed_ && limits_.time) {
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (done < 0 && errno != EINTR) return failure(Stage::wait, errno);
      if (Clock::now() >= deadline_) {
        kill_past_time();
        break;
      }
      ::usleep(20'000);
    }
    if (killed_ || !limits_.time) {
      while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return failure(Stage::wait, errno);
      }
    }
    if (problem_) return std::unexpected(*problem_);
    outcome_.exited = WIFEXITED(status);
    outcome_.code = outcome_.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return std::move(outcome_);
  }

 private:
  static bool ready(const pollfd& p) { return p.fd >= 0 && p.revents != 0; }

  // Keeps the first failure of a stream.
  void note(std::optional<ProcessFailure> failed) {
    if (failed && !problem_) problem_ = std::move(failed);
  }

  void kill(ProcessFailure why) {
    ::kill(pid_, SIGKILL);
    killed_ = true;
    problem_ = std::move(why);
  }

  void kill_past_time() {
    kill(ProcessFailure{Stage::time_limit, "did not finish within " + std::to_string(limits_.time->count()) + " seconds"});
  }

  const RunLimits& limits_;
  ProcessOutcome outcome_;
  InputPipe in_;
  OutputPipe out_{outcome_.out};
  OutputPipe err_{outcome_.err};
  pid_t pid_ = -1;
  Clock::time_point deadline_;
  bool killed_ = false;
  std::optional<ProcessFailure> problem_;
};

}  // namespace

std::expected<ProcessOutcome, ProcessFailure> run_program(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          std::string_view input, ErrorOutput error_output,
                                                          const RunLimits& limits, int descriptor_3) {
  // Our own end of the input pipe must not kill us when the child goes away early.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  Child child(limits);
  if (auto started = child.start(program, args, input, error_output, descriptor_3); !started) return std::unexpected(started.error());
  child.pump();
  return child.finish();
}

}  // namespace quillo
