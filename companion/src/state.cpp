#include "state.hpp"

#include "common/file_io.hpp"
#include "common/sha256.hpp"
#include "common/state_layout.hpp"
#include "common/utf8.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <utility>

namespace quillo {
namespace {

// Escapes one valid UTF-8 run the way a debug view of a string shows it.
void escape_valid(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

std::string debug_quoted(std::string_view value) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < value.size()) {
    const Utf8Sequence seq = decode_utf8(value.substr(i));
    if (seq.valid) {
      escape_valid(out, value.substr(i, seq.length));
      i += seq.length;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(value[i]));
      out += buf;
      i += 1;
    }
  }
  out += '"';
  return out;
}

// The stem of a temporary name is cut to this many bytes, so that with ".XXXXXX.tmp" the name
// stays within the 255 bytes a file name may have, whatever the target's name.
constexpr std::size_t max_temp_stem = 200;

std::string temp_template(const std::string& path) {
  std::filesystem::path p(path);
  std::string stem = p.filename().string();
  if (auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
  if (stem.size() > max_temp_stem) stem.resize(max_temp_stem);
  return (p.parent_path() / stem).string() + ".XXXXXX.tmp";
}

std::string parent_dir(const std::string& path) {
  auto parent = std::filesystem::path(path).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

}  // namespace

std::expected<void, std::string> sync_dir(const std::string& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, std::string> write_and_flush(int fd, std::string_view bytes) {
  if (auto w = write_all(fd, bytes); !w) return std::unexpected(os_error(w.error()));
  if (::fsync(fd) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::string os_error(int code) {
  char buf[256];
  const char* text = ::strerror_r(code, buf, sizeof buf);  // GNU variant returns the text
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::expected<std::string, std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::unexpected(std::string("environment variable not found"));
  std::string_view text(value);
  if (!is_valid_utf8(text)) {
    return std::unexpected("environment variable was not valid unicode: " + debug_quoted(text));
  }
  return std::string(text);
}

std::expected<std::string, std::string> state_dir() {
  auto home = env_var("HOME");
  if (!home) return std::unexpected(home.error());
  // An empty or relative HOME would put the state under the current directory.
  if (!home->starts_with('/')) return std::unexpected(std::string(relative_home_message));
  std::string dir = (std::filesystem::path(*home) / state_layout::state_dir).string();
  if (auto made = make_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<void, std::string> make_private_dir(const std::string& path) {
  // Create each missing component from the top down; one that exists already is fine.
  for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return std::unexpected(os_error(errno));
    }
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(os_error(errno));
  return {};
}

namespace {

// Writes the bytes of a file that is about to be given its name: mode 0600, all of them, on disk.
std::expected<void, std::string> stage(int fd, std::string_view bytes) {
  if (::fchmod(fd, 0600) != 0) return std::unexpected(os_error(errno));
  return write_and_flush(fd, bytes);
}

// The form for file systems without unnamed temporary files: the bytes go to a named
// temporary file first, which a kill at the wrong moment leaves behind.
std::expected<void, std::string> named_write(const std::string& path, std::string_view bytes) {
  std::string tmp = temp_template(path);
  UniqueFd fd(::mkostemps(tmp.data(), 4, O_CLOEXEC));
  if (!fd) return std::unexpected(os_error(errno));
  // Held until the rename: a sweep leaves a temporary alone while its writer lives.
  ::flock(fd.get(), LOCK_EX);
  auto placed = stage(fd.get(), bytes);
  if (placed && ::rename(tmp.c_str(), path.c_str()) != 0) placed = std::unexpected(os_error(errno));
  if (placed) placed = fd.close();
  if (!placed) {
    fd.reset();
    ::unlink(tmp.c_str());
    return placed;
  }
  return sync_dir(parent_dir(path));
}

// Replaces the six X's at `at` in `name` with random letters and digits.
void fill_random(std::string& name, std::size_t at) {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    std::random_device device;
    for (auto& r : random) r = static_cast<unsigned char>(device());
  }
  for (std::size_t i = 0; i < sizeof random; ++i) name[at + i] = letters[random[i] % (sizeof letters - 1)];
}

// A name for the temporary file's link that no other writer uses: the temporary template with
// its X's replaced by random letters and digits.
std::string random_temp_name(const std::string& path) {
  std::string name = temp_template(path);
  fill_random(name, name.size() - std::string_view("XXXXXX.tmp").size());
  return name;
}

// Gives the unnamed file behind `fd` the name `name`. Through /proc first, which needs no
// privilege; then by the descriptor itself, which newer kernels allow.
int link_unnamed(int fd, const std::string& name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

}  // namespace

std::expected<void, std::string> atomic_write(const std::string& path, std::string_view bytes) {
  // The bytes go to an unnamed file, which vanishes with the process if it is killed, and get a
  // name only once they are on disk; the name is then renamed over `path` at once.
  const std::string dir = parent_dir(path);
  UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return named_write(path, bytes);
    return std::unexpected(os_error(errno));
  }
  // Held until the rename: a sweep leaves the temporary name alone while this writer lives.
  ::flock(fd.get(), LOCK_EX);
  if (auto staged = stage(fd.get(), bytes); !staged) return staged;
  std::string tmp;
  int err = EEXIST;
  for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
    tmp = random_temp_name(path);
    err = link_unnamed(fd.get(), tmp);
  }
  if (err != 0) {
    fd.reset();
    if (err == EEXIST) return std::unexpected(os_error(err));
    return named_write(path, bytes);  // no way to name the unnamed file here
  }
  std::expected<void, std::string> placed;
  if (::rename(tmp.c_str(), path.c_str()) != 0) placed = std::unexpected(os_error(errno));
  if (!placed) {
    ::unlink(tmp.c_str());
    return placed;
  }
  if (placed = fd.close(); !placed) return placed;
  return sync_dir(dir);
}

std::expected<UniqueFd, std::string> open_exclusive(const std::string& path, std::string_view bytes,
                                                    std::optional<mode_t> set_mode) {
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!file) return std::unexpected(os_error(errno));
  if (set_mode && ::fchmod(file.get(), *set_mode) != 0) return std::unexpected(os_error(errno));
  if (auto w = write_and_flush(file.get(), bytes); !w) return std::unexpected(w.error());
  if (auto synced = sync_dir(parent_dir(path)); !synced) return std::unexpected(synced.error());
  return file;
}

namespace {

// Whether what `fd` holds from its offset to its end is exactly `bytes`, read in pieces; the
// read's error number when it fails.
std::expected<bool, int> fd_holds(int fd, std::string_view bytes) {
  // On the heap for the call: a thread-local buffer would be zeroed at every program start.
  constexpr std::size_t buffer_size = 1 << 16;
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  std::string_view rest = bytes;
  for (;;) {
    const auto got = read_fully(fd, buffer.get(), buffer_size);
    if (!got) return std::unexpected(got.error());
    if (*got > rest.size() || std::memcmp(buffer.get(), rest.data(), *got) != 0) return false;
    rest.remove_prefix(*got);
    if (*got < buffer_size) break;
  }
  return rest.empty();
}

}  // namespace

bool file_holds(const std::string& path, std::string_view bytes) {
  auto opened = open_stored(path, bytes.size());
  if (!opened || opened->size != bytes.size()) return false;
  const auto same = fd_holds(opened->fd.get(), bytes);
  return same && *same;
}

std::expected<std::string, std::string> link_verified(const std::string& source, std::string_view bytes,
                                                      const std::string& name_template) {
  const std::size_t x = name_template.rfind("XXXXXX");
  if (x == std::string::npos) return std::unexpected(os_error(EINVAL));
  const auto differs = [] { return std::unexpected(std::string("The file does not hold these bytes")); };
  // Any size: one that differs is told apart below, like any other difference.
  auto opened = open_stored(source, std::numeric_limits<std::size_t>::max());
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd file = std::move(opened->fd);
  const int fd = file.get();
  if (opened->size != bytes.size()) return differs();
  const auto same = fd_holds(fd, bytes);
  if (!same) return std::unexpected(os_error(same.error()));
  if (!*same) return differs();

  // linkat with AT_EMPTY_PATH needs a privilege; the descriptor's /proc entry does not.
  const std::string open_file = "/proc/self/fd/" + std::to_string(fd);
  std::string name = name_template;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fill_random(name, x);
    if (::linkat(AT_FDCWD, open_file.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return name;
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  return std::unexpected(os_error(EEXIST));
}

std::expected<void, std::string> create_exclusive(const std::string& path, std::string_view bytes,
                                                  std::optional<mode_t> set_mode) {
  auto file = open_exclusive(path, bytes, set_mode);
  if (!file) return std::unexpected(file.error());
  return file->close();
}

std::expected<StoredFile, std::string> open_stored(const std::string& path, std::size_t limit,
                                                  std::string_view too_large) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    return std::unexpected(path + " is not a regular file");
  }
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) {
    if (!too_large.empty()) return std::unexpected(std::string(too_large));
    return std::unexpected(path + " is larger than " + std::to_string(limit) + " bytes");
  }
  return StoredFile{std::move(fd), static_cast<std::size_t>(st.st_size)};
}

std::expected<std::string, std::string> read_whole_file(const std::string& path, std::size_t limit,
                                                        std::string_view too_large) {
  auto larger = [&]() -> std::expected<std::string, std::string> {
    if (!too_large.empty()) return std::unexpected(std::string(too_large));
    return std::unexpected(path + " is larger than " + std::to_string(limit) + " bytes");
  };
  auto opened = open_stored(path, limit, too_large);
  if (!opened) return std::unexpected(opened.error());
  const UniqueFd& fd = opened->fd;
  // Read straight into the result, sized from the file's length; a file that grows meanwhile
  // still reads to its end, up to one byte past the limit to notice that it went past it.
  std::string bytes(opened->size + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    const auto got = read_fully(fd.get(), bytes.data() + used, bytes.size() - used);
    if (!got) return std::unexpected(os_error(got.error()));
    used += *got;
    if (used < bytes.size() || used > limit) break;
    bytes.resize(std::min(bytes.size() * 2, limit + 1));
  }
  if (used > limit) return larger();
  bytes.resize(used);
  return bytes;
}

std::optional<std::string> stored_sha256_hex(const std::string& path, std::size_t limit) {
  auto opened = open_stored(path, limit);
  if (!opened) return std::nullopt;
  return fd_sha256_hex(opened->fd.get(), limit);
}

void sweep_temporaries(const std::string& dir, std::string_view prefix, std::string_view suffix,
                       std::chrono::seconds age) {
  std::error_code ec;
  std::filesystem::directory_iterator entries(dir, ec);
  if (ec) return;
  const auto is_random = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    // prefix, anything, ".", six random letters or digits, suffix
    if (name.size() < prefix.size() + 7 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    const std::string_view random = std::string_view(name).substr(name.size() - suffix.size() - 6, 6);
    if (name[name.size() - suffix.size() - 7] != '.' || !std::all_of(random.begin(), random.end(), is_random)) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The inode's change time moves when a name is linked, so it tells when this name was made.
    if (now.tv_sec - st.st_ctim.tv_sec < age.count()) continue;
    // Age alone proves nothing (a clock set ahead, another machine's clock on a shared home):
    // its writer holds a lock on it for its whole life, so one that can be locked has none.
    const UniqueFd held(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!held || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat locked {};
    if (::fstat(held.get(), &locked) != 0 || locked.st_dev != st.st_dev || locked.st_ino != st.st_ino) continue;
    ::unlink(entry.path().c_str());
  }
}

std::string to_json_text(const nlohmann::json& value, JsonStyle style) {
  return value.dump(style == JsonStyle::pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace quillo
