#include "watch.hpp"

#include "common/state_layout.hpp"
#include "current_issue.hpp"
#include "journal.hpp"
#include "marker.hpp"
#include "memory_limit.hpp"
#include "options.hpp"
#include "output.hpp"
#include "own_program.hpp"
#include "printing.hpp"
#include "state.hpp"
#include "termination.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdlib>

namespace quillo {
namespace {

using journal::Priority;
using Result = std::expected<void, std::string>;

constexpr std::uint64_t default_page_limit = 3;
constexpr std::string_view restart_hint = ", then run: systemctl --user restart quillo-watch";

Result fail(std::string message) { return std::unexpected(std::move(message)); }

std::string env_file() { return watch_env_path(std::getenv("HOME")); }

// A failure of a setting that the unit takes from watch.env, with a second line that says where.
std::string with_setting_hint(std::string message, std::string_view hint) {
  return message + "\n" + std::string(hint) + " in " + env_file() + std::string(restart_hint);
}

std::string hold_line(const std::string& marker) {
  return "Printing is on hold. Check the print queue (lpstat -o) and the paper tray, then answer: "
         "quillo-print settle --printed if it came out, --not-printed if it did not (the marker is " +
         marker + "); the next cycle prints the current issue unless it has a receipt.";
}

// The line of a cycle that ended quietly or on a hold, this cycle's and the one before's (empty
// after a delivery or a failure), so that an outcome that did not change is not logged again.
std::string cycle_outcome;
std::string previous_outcome;

// The line of an outcome that changes nothing: logged only when it differs from the last one.
void log_outcome(int fd, Priority priority, const std::string& line) {
  cycle_outcome = line;
  if (line != previous_outcome) journal::write_line(fd, priority, line);
}

// A failure that comes back cycle after cycle (a refused key, no network) is logged when it
// begins, then once an hour with its count, and once more when a cycle no longer fails so.
using Clock = std::chrono::steady_clock;
constexpr auto failure_reminder = std::chrono::hours(1);
struct FailureRun {
  std::string text;        // empty: the last cycle did not fail
  std::uint64_t cycles = 0;
  Clock::time_point logged;
};
FailureRun failing;
bool cycle_failed = false;

std::string cycles_text(std::uint64_t cycles) {
  return cycles == 1 ? std::string("one failed cycle") : std::to_string(cycles) + " failed cycles";
}

void log_repeatable_failure(const std::string& text) {
  cycle_failed = true;
  const auto now = Clock::now();
  if (text == failing.text) {
    ++failing.cycles;
    if (now - failing.logged < failure_reminder) return;
    failing.logged = now;
    journal::write_line(2, Priority::err, "Still failing, " + std::to_string(failing.cycles) + " cycles in a row: " + text);
    return;
  }
  failing = FailureRun{text, 1, now};
  journal::write_line(2, Priority::err, text);
}

// After a cycle: a failure run that this cycle did not continue has ended.
void end_failure_run() {
  if (cycle_failed || failing.text.empty()) return;
  journal::write_line(2, Priority::notice, "Working again after " + cycles_text(failing.cycles) + ".");
  failing = FailureRun{};
}

void report(PrintReport kind, std::string_view line) {
  switch (kind) {
    case PrintReport::disabled:
    case PrintReport::no_issue:
    case PrintReport::already_printed: log_outcome(1, Priority::info, std::string(line)); break;
    case PrintReport::ready: journal::write_line(1, Priority::info, line); break;
    case PrintReport::printed:
    case PrintReport::note: journal::write_line(1, Priority::notice, line); break;
  }
}

// The hold the marker records, as print would say it, with what to do under watch.
void log_hold(const PrintHold& hold, const std::string& marker) {
  if (hold.found == MarkerFound::in_progress) {
    log_outcome(2, Priority::info, std::string(in_progress_print_message));
    return;
  }
  const std::string message = hold_message(hold);
  if (message == uncertain_print_message) {
    log_outcome(2, Priority::warning, message + "\n" + hold_line(marker));
  } else {
    log_outcome(2, Priority::warning, message);
  }
}

void log_failure(const std::string& message) {
  // curl's diagnosis ends with a line feed; the journal gets no empty line for it.
  // Outside text in it (curl's lines, lp's diagnosis) was redacted where it came in.
  std::string text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (refused_key(text)) {
    text = with_setting_hint(text, "The Quillo service refused the delivery key: put the current key as "
                                   "QUILLO_PRINT_TOKEN");
  }
  log_repeatable_failure(text);
}

// One cycle: a marker is looked at before any request, so a held cycle costs nothing.
void cycle(const std::string& base_url, const std::string& key, const std::string& printer,
           std::uint64_t page_limit) {
  cycle_outcome.clear();
  cycle_failed = false;
  std::string marker = std::string(state_layout::print_marker);
  auto dir = state_dir();
  if (dir) {
    marker = *dir + "/" + marker;
    std::string note;
    auto hold = find_print_hold(*dir, &note);
    if (!note.empty()) journal::write_line(1, Priority::notice, note);
    if (hold && *hold) {
      end_failure_run();
      log_hold(**hold, marker);
      return;
    }
  }
  auto printed = print_issue(base_url, key, printer, page_limit, std::nullopt);
  output::flush_all();
  if (!printed) {
    // A marker met after the look above (another run's) is told as the look would tell it.
    if (dir) {
      if (auto hold = find_print_hold(*dir); hold && *hold && printed.error() == hold_message(**hold)) {
        end_failure_run();
        log_hold(**hold, marker);
        return;
      }
    }
    log_failure(printed.error());
  }
  end_failure_run();
}

Result run_replacement(const ProgramFile& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string path = program.path;
  argv.push_back(path.data());
  std::vector<std::string> copies = args;
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  output::flush_all();
  // The new program starts from the limit this one was started with, so its children get it.
  restore_own_address_space();
  ::execv(path.c_str(), argv.data());
  limit_address_space();
  return fail("Could not start the new quillo-print at " + program.path + ": " + os_error(errno));
}

}  // namespace

std::chrono::milliseconds watch_interval(const char* test_value) {
  const std::chrono::milliseconds standard = std::chrono::seconds(watch_interval_seconds);
  if (test_value == nullptr) return standard;
  std::string_view text = test_value;
  const bool millis = text.ends_with("ms");
  if (millis) text.remove_suffix(2);
  if (text.empty() || text.size() > (millis ? 6 : 3) || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return standard;
  }
  const unsigned long value = std::stoul(std::string(text));
  const std::chrono::milliseconds interval =
      millis ? std::chrono::milliseconds(value) : std::chrono::milliseconds(std::chrono::seconds(value));
  return interval >= std::chrono::milliseconds(1) && interval <= standard ? interval : standard;
}

std::string watch_env_path(const char* home) {
  const std::string relative = std::string(state_layout::state_dir) + "/watch.env";
  if (home == nullptr || home[0] != '/') return "~/" + relative;
  std::string base = home;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return (base == "/" ? "" : base) + "/" + relative;
}

bool refused_key(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.remove_suffix(1);
  }
  return message.starts_with("Quillo request failed: ") &&
         (message.ends_with("returned error: 401") || message.ends_with("returned error: 403"));
}

std::expected<std::uint64_t, std::string> watch_page_limit(const std::vector<std::string>& args,
                                                           std::uint64_t from_args, const char* env_value) {
  if (find_option(args, "--max-pages").state != Option::State::absent) return from_args;
  if (env_value == nullptr || env_value[0] == '\0') return default_page_limit;
  constexpr std::string_view hint = "Set QUILLO_MAX_PAGES to a number from 1 to 4 (default 3)";
  auto limit = parse_u64(env_value);
  if (!limit) return std::unexpected(with_setting_hint(limit.error(), hint));
  if (*limit < 1 || *limit > 4) {
    return std::unexpected(with_setting_hint("Choose a local page limit from 1 to 4", hint));
  }
  return limit;
}

std::optional<ProgramFile> running_program() {
  // The name comes without the " (deleted)" the kernel adds once an upgrade has replaced the
  // file, which may happen before this first look; the identity is that of the file this
  // process runs, whatever its name holds by now, so such an upgrade counts as a replacement.
  auto path = own_program_path();
  if (!path) return std::nullopt;
  struct stat st {};
  if (::stat("/proc/self/exe", &st) != 0) return std::nullopt;
  return ProgramFile{*path, st.st_dev, st.st_ino};
}

ProgramChange program_change(const ProgramFile& program) {
  struct stat st {};
  if (::stat(program.path.c_str(), &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? ProgramChange::removed : ProgramChange::same;
  }
  return st.st_dev == program.device && st.st_ino == program.inode ? ProgramChange::same : ProgramChange::replaced;
}

Result watch(const std::vector<std::string>& args, const std::string& base_url, std::uint64_t page_limit) {
  auto key = env_var("QUILLO_PRINT_TOKEN");
  if (!key) return fail(with_setting_hint("Set QUILLO_PRINT_TOKEN", "Put the delivery key as QUILLO_PRINT_TOKEN"));
  if (find_option(args, "--expected-issue").has_value() != find_option(args, "--expected-sha256").has_value()) {
    return fail("Provide both expected issue and PDF digest");
  }
  if (!has_flag(args, "--enable-print")) return fail("Automatic printing requires --enable-print");
  auto printer = printer_name(args);
  if (!printer) {
    return fail(with_setting_hint(printer.error(), "Set QUILLO_PRINTER to a queue listed by quillo-print printers"));
  }
  auto limit = watch_page_limit(args, page_limit, std::getenv(watch_page_limit_variable));
  if (!limit) return fail(limit.error());

  const std::chrono::milliseconds interval = watch_interval(std::getenv(watch_interval_variable));
  const std::optional<ProgramFile> program = running_program();
  set_print_reporter(report);
  defer_termination();
  set_deferred_stop_notice(
      journal::line_for(2, Priority::notice,
                        "Stopping once the print job in flight is settled: waiting for lp (at most " +
                            std::to_string(unit_stop_seconds) +
                            " seconds under systemd), then storing its receipt and removing pending-print.json.") +
      "\n");

  for (;;) {
    cycle(base_url, *key, *printer, *limit);
    previous_outcome = cycle_outcome;
    end_if_terminated();
    // nanosleep() may wake early on a signal; finish the full interval.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(interval);
    timespec left{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::nanoseconds(interval - seconds).count())};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    if (!program) continue;
    switch (program_change(*program)) {
      case ProgramChange::same: break;
      case ProgramChange::removed:
        journal::write_line(2, Priority::notice,
                            "quillo-print was removed (" + program->path + "); watch stops. Disable the service: "
                            "systemctl --user disable quillo-watch");
        return {};
      case ProgramChange::replaced:
        journal::write_line(2, Priority::notice,
                            "quillo-print was replaced by a new version (" + program->path + "); watch goes on "
                            "with the new program.");
        return run_replacement(*program, args);
    }
  }
}

}  // namespace quillo
