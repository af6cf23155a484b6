#include "stored_copy.hpp"

#include "state.hpp"

#include <sys/stat.h>
#include <time.h>

namespace quillo {
namespace {

std::int64_t nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The clock the kernel stamps file times with (on file systems without finer stamps).
std::int64_t coarse_now_ns() {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return nanoseconds(now);
}

}  // namespace

std::optional<StoredCopy> stored_copy(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return StoredCopy{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

CopyMatch compare_copy(const StoredCopy& recorded, const std::optional<StoredCopy>& now) {
  if (!now) return CopyMatch::different;
  if (now->device != recorded.device || now->inode != recorded.inode || now->size != recorded.size ||
      now->mtime_ns != recorded.mtime_ns) {
    return CopyMatch::different;
  }
  return now->ctime_ns == recorded.ctime_ns ? CopyMatch::same : CopyMatch::status_changed;
}

Certified certify_copy(const std::string& path, std::string_view sha256, std::size_t limit) {
  const auto before = stored_copy(path);
  if (!before) return {};
  // Whole-second stamps cannot tell two writes within a second apart.
  bool recordable = before->ctime_ns % 1000000000 != 0;
  // A write within the tick that stamped the file would leave its times as they are; once the
  // clock has moved on, every later write moves them. A tick is a few milliseconds.
  for (int waited = 0; recordable && coarse_now_ns() <= before->ctime_ns; ++waited) {
    if (waited == 100) recordable = false;
    const timespec pause {0, 2000000};
    if (recordable) ::nanosleep(&pause, nullptr);
  }
  const auto digest = stored_sha256_hex(path, limit);
  Certified checked;
  checked.matches = digest && *digest == sha256;
  if (checked.matches && recordable && stored_copy(path) == before) checked.copy = before;
  return checked;
}

nlohmann::json stored_copy_json(const StoredCopy& copy) {
  return {{"ctime", copy.ctime_ns}, {"device", copy.device}, {"inode", copy.inode}, {"mtime", copy.mtime_ns},
          {"size", copy.size}};
}

std::optional<StoredCopy> read_stored_copy(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  auto unsigned_member = [&](const char* name) -> std::optional<std::uint64_t> {
    auto found = json.find(name);
    if (found == json.end() || !found->is_number_unsigned()) return std::nullopt;
    return found->get<std::uint64_t>();
  };
  auto time_member = [&](const char* name) -> std::optional<std::int64_t> {
    auto found = json.find(name);
    if (found == json.end() || !found->is_number_integer()) return std::nullopt;
    return found->get<std::int64_t>();
  };
  auto device = unsigned_member("device");
  auto inode = unsigned_member("inode");
  auto size = unsigned_member("size");
  auto mtime = time_member("mtime");
  auto ctime = time_member("ctime");
  if (!device || !inode || !size || !mtime || !ctime) return std::nullopt;
  return StoredCopy{*device, *inode, *size, *mtime, *ctime};
}

}  // namespace quillo
