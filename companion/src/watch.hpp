#pragma once
// The watch command: one print-once cycle at once and then every interval, for ever, as a
// systemd user service would run it. Its lines carry journal priorities; a cycle that changes
// nothing says nothing new; a hold is found before any request; settings that are missing or
// refused point at watch.env; when its own program file is replaced it runs the new one in its
// place, and when it is removed it stops.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

inline constexpr unsigned watch_interval_seconds = 300;
// For tests only: a shorter interval, 1 to 300 seconds, or 1 to 300000 milliseconds written
// with "ms" after the number.
inline constexpr const char* watch_interval_variable = "QUILLO_WATCH_INTERVAL_SECONDS";
// The page limit from watch.env, used when --max-pages is not given.
inline constexpr const char* watch_page_limit_variable = "QUILLO_MAX_PAGES";

// The interval: `test_value` when it is 1 to 300 seconds in decimal digits ("{n}ms": milliseconds),
// else 300 seconds.
std::chrono::milliseconds watch_interval(const char* test_value);

// Where the systemd unit reads watch's settings: HOME/.config/quillo/watch.env, or
// "~/.config/quillo/watch.env" when HOME is not an absolute path.
std::string watch_env_path(const char* home);

// True when a request failure says that the service refused the delivery key (401 or 403).
bool refused_key(std::string_view message);

// The page limit: `from_args` when --max-pages was given, else QUILLO_MAX_PAGES (`env_value`;
// unset or empty means 3), checked like the option.
std::expected<std::uint64_t, std::string> watch_page_limit(const std::vector<std::string>& args,
                                                           std::uint64_t from_args, const char* env_value);

// The file this process runs from, as it was when the process started.
struct ProgramFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};
std::optional<ProgramFile> running_program();

enum class ProgramChange { same, replaced, removed };
// Whether `program.path` still holds the file the process started from.
ProgramChange program_change(const ProgramFile& program);

// The watch command after the page-limit check: the delivery key, the expectation pairing,
// --enable-print and the printer in that order (with a line naming watch.env where it holds
// the setting), then the cycles. Returns only when its program was removed (success) or on a
// failure before the first cycle or of the exec of a replaced program.
std::expected<void, std::string> watch(const std::vector<std::string>& args, const std::string& base_url,
                                       std::uint64_t page_limit);

}  // namespace quillo
