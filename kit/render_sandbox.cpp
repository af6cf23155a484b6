/*
 * Runs the render helper as a child process on one PDF and turns its outcome into a written frame
 * or a RenderError. renderSandboxed gives the child the PDF as descriptor 3, /dev/null as standard
 * input, and two close-on-exec pipes as standard output and error. collect then drains both pipes
 * under byte bounds and a wall-clock deadline, and reaps the child together with its resource
 * usage. passed_a_bound separates a drawing that reached a sandbox bound (tooComplex) from other
 * failures; only a clean exit whose output starts with the PNG signature is written to `to`.
 */
#include "kit/render_sandbox.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "common/sandbox/parse_sandbox.hpp"

extern char** environ;

namespace quillo {
namespace {

// A frame of the largest display as a 1-bit PNG is a few hundred kilobytes; more is not a frame.
constexpr std::size_t max_frame_bytes = std::size_t{8} << 20;
// The helper reports its failure case as one short line, so a larger standard error counts as an
// overflow.
constexpr std::size_t max_error_bytes = 4096;
// The child's CPU bound ends a busy drawing; this ends one that waits for nothing.
constexpr auto wall_limit = std::chrono::seconds(60);

// Owns one descriptor and closes it on reset or destruction; a move hands the descriptor over and
// leaves the source at -1.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
  static std::optional<Pipe> open() {
    int ends[2];
    // Close-on-exec keeps both ends out of the child; it gets the write ends only through the dup2
    // actions, which clear that flag on the new descriptor.
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{Fd(ends[0]), Fd(ends[1])};
  }
};

struct Finished {
  int status = 0;
  rusage usage{};
  std::string out, err;
  bool overflowed = false;
  bool timed_out = false;
};

// Reads both pipes to their ends (or until a bound or the wall limit), then reaps the child.
Finished collect(pid_t pid, Fd out, Fd err) {
  Finished done;
  const auto deadline = std::chrono::steady_clock::now() + wall_limit;
  std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{err.get(), POLLIN, 0}};
  std::array<std::string*, 2> into{&done.out, &done.err};
  const std::array<std::size_t, 2> bound{max_frame_bytes, max_error_bytes};
  char buffer[65536];
  // A pipe at end of file or in error gets fd -1, which poll skips, so the loop ends once both are
  // closed.
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !done.overflowed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      done.timed_out = true;
      break;
    }
    // The timeout is recomputed from the deadline on every pass, so wakeups and EINTR retries
    // never extend the 60 seconds.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        continue;
      }
      into[i]->append(buffer, static_cast<std::size_t>(n));
      // The check comes after appending, so a string can pass its bound by up to one buffer before
      // the loop stops.
      if (into[i]->size() > bound[i]) done.overflowed = true;
    }
  }
  // The child is killed before reaping; otherwise wait4 could block on a child that is still
  // drawing or is stuck writing to a pipe nobody reads.
  if (done.timed_out || done.overflowed) ::kill(pid, SIGKILL);
  out.reset();
  err.reset();
  while (::wait4(pid, &done.status, 0, &done.usage) < 0 && errno == EINTR) {
  }
  return done;
}

bool passed_a_bound(const Finished& done) {
  if (WIFEXITED(done.status)) return WEXITSTATUS(done.status) == sandbox::over_bound_status;
  if (!WIFSIGNALED(done.status)) return false;
  const int signal = WTERMSIG(done.status);
  if (signal == SIGXCPU || signal == SIGKILL) return true;
  // A library that cannot allocate may abort or crash: near the address-space bound, that is it.
  const auto peak = static_cast<std::uint64_t>(done.usage.ru_maxrss) * 1024;
  return peak >= sandbox::parse_address_space / 4 * 3;
}

}  // namespace

std::expected<void, RenderError> renderSandboxed(const std::filesystem::path& helper, const std::filesystem::path& pdf,
                                                 const std::filesystem::path& to, DisplayModel model,
                                                 DisplayPhotos photos, DisplayLayout layout) {
  // O_NONBLOCK keeps the open from blocking on a FIFO, which fstat then rejects; the next line
  // clears it so the child reads in blocking mode.
  Fd document(::open(pdf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (document.get() < 0 || ::fstat(document.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(DisplayError::invalidPDF);
  }
  if (::fcntl(document.get(), F_SETFL, 0) != 0) return std::unexpected(DisplayError::render);
  auto out = Pipe::open();
  auto err = Pipe::open();
  if (!out || !err) return std::unexpected(DisplayError::render);

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::unexpected(DisplayError::render);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err->write.get(), STDERR_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, document.get(), 3);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  std::string program = helper.string();
  std::string model_arg(model.rawValue()), photos_arg(photos.rawValue()), layout_arg(layout.rawValue());
  char* argv[] = {program.data(), model_arg.data(), photos_arg.data(), layout_arg.data(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  // The parent closes its own copies of the write ends, so the read ends reach end of file when
  // the child exits; without this, collect would wait until the deadline.
  out->write.reset();
  err->write.reset();
  document.reset();
  if (spawned != 0) return std::unexpected(DisplayError::render);

  const Finished done = collect(pid, std::move(out->read), std::move(err->read));
  // This test comes first because an overflow ends in SIGKILL, which passed_a_bound would
  // otherwise report as tooComplex.
  if (done.overflowed) return std::unexpected(DisplayError::render);
  if (done.timed_out || passed_a_bound(done)) return std::unexpected(DisplayError::tooComplex);
  if (!WIFEXITED(done.status)) return std::unexpected(DisplayError::render);
  // The case is the first line; what a sanitizer build may add after it is not.
  if (WEXITSTATUS(done.status) == 1 && done.err.starts_with("invalidPDF\n")) {
    return std::unexpected(DisplayError::invalidPDF);
  }
  static constexpr std::string_view png_signature("\x89PNG\r\n\x1a\n", 8);
  if (WEXITSTATUS(done.status) != 0 || !done.out.starts_with(png_signature)) {
    return std::unexpected(DisplayError::render);
  }
  return DisplayRenderer::writeFrame(to, done.out);
}

}  // namespace quillo
