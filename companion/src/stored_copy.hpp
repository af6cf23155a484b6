#pragma once
// What identifies one stored file on disk without reading it: its device and inode, size,
// modification and change times. Recorded once the bytes on disk were checked against their
// digest, it lets a later run trust the file by one lstat instead of hashing it again.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <cstddef>
#include <string_view>

namespace quillo {

struct StoredCopy {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool operator==(const StoredCopy&) const = default;
};

// The regular file at `path` as it is now (not followed through a symbolic link); nothing when
// it is missing or not a regular file.
std::optional<StoredCopy> stored_copy(const std::string& path);

enum class CopyMatch {
  same,           // nothing changed since it was recorded
  status_changed, // only the change time moved (a hard link, a mode change): the bytes need a look
  different,      // another file, or other bytes
};
CopyMatch compare_copy(const StoredCopy& recorded, const std::optional<StoredCopy>& now);

// Checks that the file at `path` holds the bytes of `sha256` (`matches`). The check is made
// after the clock that stamps files has moved past the file's change time, so that a write
// after it shows in the change time, even one within the same clock tick as the last write
// before the check; `copy` is then what identifies the checked file. It is absent when the
// bytes differ, the file changed during the check, or its file system keeps times too coarse
// to tell writes apart (whole seconds).
struct Certified {
  bool matches = false;
  std::optional<StoredCopy> copy;
};
Certified certify_copy(const std::string& path, std::string_view sha256, std::size_t limit);

// {"ctime","device","inode","mtime","size"}; its reading gives nothing for anything else.
nlohmann::json stored_copy_json(const StoredCopy& copy);
std::optional<StoredCopy> read_stored_copy(const nlohmann::json& json);

}  // namespace quillo
