#include "marker.hpp"

#include "state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace quillo {
namespace {

// A marker that keeps being replaced while it is looked at is some other run's.
constexpr int max_looks = 100;

std::unexpected<std::string> os_failure(int code) { return std::unexpected(os_error(code)); }

mode_t default_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

enum class Look { gone, found, changed };

// One look at `path`: the marker's state, or gone, or replaced while looking.
Look look(const std::string& path, MarkerFound& found) {
  struct stat before {};
  before.st_mode = 0;
  if (::lstat(path.c_str(), &before) != 0 && errno == ENOENT) return Look::gone;
  if (!S_ISREG(before.st_mode)) {  // a symbolic link, a folder, or a path that cannot be read
    found = MarkerFound::left_behind;
    return Look::found;
  }
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return Look::gone;
    found = MarkerFound::left_behind;
    return Look::found;
  }
  if (::flock(file.get(), LOCK_SH | LOCK_NB) != 0) {
    found = errno == EWOULDBLOCK ? MarkerFound::in_progress : MarkerFound::left_behind;
    return Look::found;
  }
  // Unlocked: left behind, unless its run removed it just before letting go of the lock.
  struct stat held {}, now {};
  if (::fstat(file.get(), &held) != 0 || ::lstat(path.c_str(), &now) != 0) return Look::changed;
  if (held.st_dev != now.st_dev || held.st_ino != now.st_ino) return Look::changed;
  found = MarkerFound::left_behind;
  return Look::found;
}

}  // namespace

std::expected<void, std::string> MarkerLock::rewrite(std::string_view bytes) {
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) return os_failure(errno);
  return write_and_flush(fd_.get(), bytes);
}

std::expected<void, std::string> MarkerLock::remove() {
  if (::unlink(path_.c_str()) != 0) return os_failure(errno);
  return {};
}

std::optional<MarkerFound> marker_state(const std::string& path) {
  for (int i = 0; i < max_looks; ++i) {
    MarkerFound found = MarkerFound::left_behind;
    switch (look(path, found)) {
      case Look::gone: return std::nullopt;
      case Look::found: return found;
      case Look::changed: break;
    }
  }
  return MarkerFound::in_progress;
}

std::expected<std::variant<MarkerLock, MarkerFound>, std::string> claim_marker(const std::string& path,
                                                                               std::string_view bytes,
                                                                               std::optional<mode_t> mode) {
  const std::filesystem::path target(path);
  const std::string dir = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
  std::string name = (target.parent_path() / target.stem()).string() + ".XXXXXX.tmp";
  UniqueFd file(::mkostemps(name.data(), 4, O_CLOEXEC));
  if (!file) return os_failure(errno);
  const int fd = file.get();
  MarkerLock lock(path, std::move(file));
  auto prepared = [&]() -> std::expected<void, std::string> {
    if (::flock(fd, LOCK_EX) != 0) return os_failure(errno);
    if (::fchmod(fd, mode ? *mode : default_mode()) != 0) return os_failure(errno);
    return write_and_flush(fd, bytes);
  }();
  if (!prepared) {
    ::unlink(name.c_str());
    return std::unexpected(prepared.error());
  }
  for (int i = 0; i < max_looks; ++i) {
    if (::link(name.c_str(), path.c_str()) == 0) {
      ::unlink(name.c_str());
      if (auto synced = sync_dir(dir); !synced) return std::unexpected(synced.error());
      return std::variant<MarkerLock, MarkerFound>(std::move(lock));
    }
    const int err = errno;
    if (err != EEXIST) {
      ::unlink(name.c_str());
      return os_failure(err);
    }
    if (auto found = marker_state(path)) {
      ::unlink(name.c_str());
      return std::variant<MarkerLock, MarkerFound>(*found);
    }
  }
  ::unlink(name.c_str());
  return std::variant<MarkerLock, MarkerFound>(MarkerFound::in_progress);
}

}  // namespace quillo
