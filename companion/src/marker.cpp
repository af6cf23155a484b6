#include "marker.hpp"

#include "common/file_io.hpp"
#include "state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

std::expected<std::optional<std::variant<TakenMarker, MarkerFound>>, std::string> take_marker(const std::string& path,
                                                                                           std::size_t limit) {
  using Taken = std::variant<TakenMarker, MarkerFound>;
  for (int i = 0; i < max_looks; ++i) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
      if (errno == ENOENT) return std::nullopt;
      return os_failure(errno);
    }
    struct stat held {};
    if (::fstat(file.get(), &held) != 0) return os_failure(errno);
    if (!S_ISREG(held.st_mode)) return std::unexpected(path + " is not a regular file");
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return Taken(MarkerFound::in_progress);
      return os_failure(errno);
    }
    // The run that held it may have removed it just before letting go: look again.
    struct stat now {};
    if (::lstat(path.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino) continue;
    if (static_cast<std::uintmax_t>(held.st_size) > limit) return std::unexpected(path + " is too large");
    std::string content(static_cast<std::size_t>(held.st_size), '\0');
    const auto got = read_fully(file.get(), content.data(), content.size());
    if (!got) return os_failure(got.error());
    content.resize(*got);
    const auto modified = static_cast<std::uint64_t>(std::max<time_t>(held.st_mtim.tv_sec, 0));
    return Taken(TakenMarker{MarkerLock(path, std::move(file)), std::move(content), modified});
  }
  return std::variant<TakenMarker, MarkerFound>(MarkerFound::in_progress);
}

std::expected<std::variant<MarkerLock, MarkerFound>, std::string> claim_marker(const std::string& path,
                                                                               std::string_view bytes,
                                                                               std::optional<mode_t> mode) {
  const std::filesystem::path target(path);
  const std::string dir = target.parent_path().empty() ? std::string(".") : target.parent_path().string();
  // The marker is prepared as an unnamed file, which vanishes with this process if it is
  // killed, and linked into place whole. Where the file system has no unnamed files, it is
  // prepared under a temporary name instead, which a kill at the wrong moment leaves behind.
  std::string name;
  UniqueFd file(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!file) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return os_failure(errno);
    name = (target.parent_path() / target.stem()).string() + ".XXXXXX.tmp";
    file = UniqueFd(::mkostemps(name.data(), 4, O_CLOEXEC));
    if (!file) return os_failure(errno);
  }
  const int fd = file.get();
  const auto drop_name = [&] {
    if (!name.empty()) ::unlink(name.c_str());
  };
  MarkerLock lock(path, std::move(file));
  auto prepared = [&]() -> std::expected<void, std::string> {
    if (::flock(fd, LOCK_EX) != 0) return os_failure(errno);
    if (::fchmod(fd, mode ? *mode : default_mode()) != 0) return os_failure(errno);
    return write_and_flush(fd, bytes);
  }();
  if (!prepared) {
    drop_name();
    return std::unexpected(prepared.error());
  }
  // An unnamed file is linked through its /proc entry, which needs no privilege.
  const std::string source = name.empty() ? "/proc/self/fd/" + std::to_string(fd) : name;
  for (int i = 0; i < max_looks; ++i) {
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      drop_name();
      if (auto synced = sync_dir(dir); !synced) return std::unexpected(synced.error());
      return std::variant<MarkerLock, MarkerFound>(std::move(lock));
    }
    const int err = errno;
    if (err != EEXIST) {
      drop_name();
      return os_failure(err);
    }
    if (auto found = marker_state(path)) {
      drop_name();
      return std::variant<MarkerLock, MarkerFound>(*found);
    }
  }
  drop_name();
  return std::variant<MarkerLock, MarkerFound>(MarkerFound::in_progress);
}

}  // namespace quillo
