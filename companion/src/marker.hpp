#pragma once
// Pending markers held under a lock. The run that creates a marker holds an exclusive flock on
// it for as long as the run lasts, so other runs tell a marker in use (another run is working)
// from one left behind (a run ended without finishing; the outcome is uncertain).

#include "unique_fd.hpp"

#include <sys/types.h>

#include <cstdint>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillo {

// What a run finds where it wanted to create a marker.
enum class MarkerFound {
  in_progress,  // locked: the run that created it is still working
  left_behind,  // not locked (or not a plain file): nobody is working on it
};

// A marker this run created; the lock goes with the descriptor, so dropping it releases the
// lock. The marker stays unless remove() succeeded.
class MarkerLock {
 public:
  MarkerLock(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // Writes `bytes` over the marker's content and flushes it to disk.
  std::expected<void, std::string> rewrite(std::string_view bytes);
  // Deletes the marker while still holding its lock.
  std::expected<void, std::string> remove();

 private:
  std::string path_;
  UniqueFd fd_;
};

// The state of whatever is at `path`: nothing, a marker in use, or one left behind. A marker
// that goes away while it is looked at counts as nothing.
std::optional<MarkerFound> marker_state(const std::string& path);

// A marker left behind, taken under an exclusive lock so that no run claims it meanwhile: the
// lock (remove() deletes the marker), its content and its modification time.
struct TakenMarker {
  MarkerLock lock;
  std::string content;
  std::uint64_t modified = 0;
};

// Takes the marker at `path` without waiting: nothing when there is none, MarkerFound::in_progress
// when a run holds it. A marker that is not a regular file of at most `limit` bytes fails.
std::expected<std::optional<std::variant<TakenMarker, MarkerFound>>, std::string> take_marker(const std::string& path,
                                                                                           std::size_t limit);

// Creates the marker at `path`, already locked and holding `bytes` flushed to disk, with
// permission bits `mode` (default: 0666 less the umask). It is prepared as an unnamed file in
// the same directory (O_TMPFILE; a temporary name where the file system has none) and linked
// into place, so nobody ever sees it empty or unlocked, and a killed run leaves no temporary;
// the directory is flushed afterwards. When something is already there, its state is returned.
std::expected<std::variant<MarkerLock, MarkerFound>, std::string> claim_marker(
    const std::string& path, std::string_view bytes, std::optional<mode_t> mode = std::nullopt);

}  // namespace quillo
