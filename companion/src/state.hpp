#pragma once
// The state directory under HOME and the file layer beneath it: the one way files are
// read (read_whole_file), flushed (write_and_flush) and replaced (atomic_write), private
// directories, exclusive marker files, environment reading and the single JSON text format
// used on disk and on standard output.
//
// Every failure is an English message ready for the user; operating-system failures read
// "{strerror text} (os error {errno})".

#include "unique_fd.hpp"

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstddef>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillo {

// "{strerror text} (os error {code})", e.g. "No such file or directory (os error 2)".
std::string os_error(int code);

// Reads an environment variable as text.
// Unset: "environment variable not found".
// Not valid UTF-8: "environment variable was not valid unicode: " followed by the value in
// double quotes, with quote, backslash and control characters escaped and every invalid byte
// written as \xNN.
std::expected<std::string, std::string> env_var(const char* name);

inline constexpr std::string_view relative_home_message = "Set HOME to an absolute path";

// HOME joined with ".config/quillo". An empty or relative HOME fails with relative_home_message. Creates it and its missing ancestors (0777 before the
// umask) and sets the directory itself to mode 0700 on every call. No caching.
// Errors: the env_var messages for HOME, or os_error texts.
std::expected<std::string, std::string> state_dir();

// Creates `path` and its missing parents (0777 before the umask; existing parents untouched),
// checks that it is a directory and sets the directory itself to 0700, whether it was new or
// not. Errors are os_error texts ("Not a directory (os error 20)" when something else is there).
std::expected<void, std::string> make_private_dir(const std::string& path);

// Replaces the file at `path` with exactly `bytes` so that readers see the old content or the
// new, never a mixture. The bytes go to an unnamed temporary file in the same directory
// (O_TMPFILE), set to mode 0600 and flushed to disk; only then is it linked under a temporary
// name after the target with its extension replaced ("last-printed.json" ->
// "last-printed.<random>.tmp"; a stem longer than 200 bytes is cut to 200) and renamed over `path` at once, and the directory is flushed
// after the rename. A process killed while writing leaves nothing behind. Where the file
// system has no unnamed files, the bytes are written to the named temporary file directly.
// On failure the temporary file is removed and `path` is left as it was. Concurrent writers
// never share a temporary file; the last rename wins.
std::expected<void, std::string> atomic_write(const std::string& path, std::string_view bytes);

// Gives the file at `source` one more name, made from `name_template` by replacing its
// "XXXXXX" with random characters (a name that did not exist), when the file holds exactly
// `bytes`. The new name is a hard link to the very inode that was opened and compared, not to
// whatever `source` names by then; as files here are only ever replaced by rename, that inode
// keeps these bytes. Nothing is written and nothing is flushed: the inode's data already is.
// Fails, linking nothing, when the content differs ("The file does not hold these bytes"), or
// with the os_error text of the step that failed (e.g. across file systems or without /proc).
std::expected<std::string, std::string> link_verified(const std::string& source, std::string_view bytes,
                                                      const std::string& name_template);

// Creates `path` exclusively (O_CREAT|O_EXCL, write-only, requested mode 0666 before the umask),
// then, when `set_mode` is given, sets exactly that mode (pending-sync uses 0600). Writes
// `bytes`, flushes the file and then its directory to disk. Fails with the os_error text when
// the file exists ("File exists (os error 17)") or any step fails. A file that was created
// stays in place even when a later step fails: it is a marker and only a person removes it.
std::expected<void, std::string> create_exclusive(const std::string& path, std::string_view bytes,
                                                  std::optional<mode_t> set_mode = std::nullopt);

// create_exclusive that keeps the new file open for writing, so that later writes go to the
// file this call created whatever happens to its name meanwhile.
std::expected<UniqueFd, std::string> open_exclusive(const std::string& path, std::string_view bytes,
                                                    std::optional<mode_t> set_mode = std::nullopt);

// Writes all of `bytes` to `fd` (common/file_io's write_all), then flushes the file to disk.
// Errors: os_error texts.
std::expected<void, std::string> write_and_flush(int fd, std::string_view bytes);

// Flushes the folder `dir` itself, so that names made or removed in it last.
std::expected<void, std::string> sync_dir(const std::string& dir);

// Largest state record read back (receipts, attempt records, markers).
inline constexpr std::size_t max_record_bytes = 1 << 20;

// The whole content of a regular file of at most `limit` bytes, or its os_error text ("No such
// file or directory (os error 2)", "Is a directory (os error 21)"). Anything else that is not
// a regular file (a FIFO, a device) fails at once with "{path} is not a regular file"; a
// larger file fails before it is read with `too_large`, or when that is empty with
// "{path} is larger than {limit} bytes".
std::expected<std::string, std::string> read_whole_file(const std::string& path, std::size_t limit = max_record_bytes,
                                                        std::string_view too_large = {});

// A stored file opened for reading, checked to be a regular file of at most the limit: the
// descriptor and the file's size when opened. Fails as read_whole_file does, at once, without
// waiting for a FIFO's writer or reading a device. Every read of a stored file starts here.
struct StoredFile {
  UniqueFd fd;
  std::size_t size = 0;
};
std::expected<StoredFile, std::string> open_stored(const std::string& path, std::size_t limit,
                                                  std::string_view too_large = {});

// True when the regular file at `path` holds exactly `bytes`, compared in pieces (no copy of the
// whole file in memory); false when it holds other bytes or cannot be read.
bool file_holds(const std::string& path, std::string_view bytes);

// SHA-256 (lower-case hexadecimal) of the regular file at `path` of at most `limit` bytes;
// nothing when it is not such a file or cannot be read.
std::optional<std::string> stored_sha256_hex(const std::string& path, std::size_t limit);

// Removes the temporaries a killed run may have left in `dir`: regular files named `prefix`,
// anything, ".", six letters or digits, then `suffix` (the names atomic_write and the marker's
// fallback make with prefix "" and suffix ".tmp"), whose name was made more than `age` ago and
// that no live process holds: their writers keep an exclusive lock (flock) on them from before
// they are named until they are renamed, so a temporary that can be locked has no writer left.
// The age is far longer than any run takes between naming a temporary and renaming it.
inline constexpr std::chrono::seconds stale_temporary_age{600};
void sweep_temporaries(const std::string& dir, std::string_view prefix, std::string_view suffix,
                       std::chrono::seconds age);

// The JSON text of the system: object members sorted in byte order of their keys, standard
// escaping (the solidus is not escaped, non-ASCII written as UTF-8), invalid UTF-8 in strings
// replaced by U+FFFD. Compact: no whitespace at all. Pretty: two-space indentation, ": " between
// key and value. Never ends with a newline.
enum class JsonStyle { compact, pretty };
std::string to_json_text(const nlohmann::json& value, JsonStyle style = JsonStyle::compact);

}  // namespace quillo
