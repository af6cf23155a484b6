#pragma once
// A private CUPS scheduler for a test: its own folder, a Unix socket instead of a port,
// and a queue "Office_Laser" that prints to /dev/null. Children reach it through
// CUPS_SERVER (see env()).

#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quillo::test {

class Cupsd {
 public:
  static constexpr const char* daemon = "/usr/sbin/cupsd";
  // False when the scheduler is not installed; tests then skip with skip_reason().
  static bool available();
  static std::string skip_reason();

  // Writes the configuration, starts the scheduler in the foreground, waits until
  // `lpstat -r` reports it running, and adds `queue` as the default destination.
  explicit Cupsd(const std::string& queue = "Office_Laser");
  Cupsd(const Cupsd&) = delete;
  Cupsd& operator=(const Cupsd&) = delete;
  ~Cupsd();  // resumes a paused scheduler, stops it with SIGTERM, removes its folder

  const std::string& root() const { return dir_.path(); }
  std::string socket() const { return dir_ / "run/cups.sock"; }
  int pid() const { return child_->pid(); }
  // {"CUPS_SERVER": socket()}, for every child that talks to this scheduler.
  EnvChanges env() const;

  // Adds another queue that prints to /dev/null.
  void add_queue(const std::string& queue, bool make_default = false) const;
  // Jobs the scheduler accepted for the queue, finished or not.
  std::size_t accepted_jobs(const std::string& queue = "Office_Laser") const;
  // The spooled copies of submitted files (B/spool/d*), sorted by name.
  std::vector<std::string> spooled_files() const;
  // cupsreject / cupsaccept: lp fails on a rejecting queue.
  void reject(const std::string& queue = "Office_Laser") const;
  void accept(const std::string& queue = "Office_Laser") const;
  // SIGSTOP / SIGCONT: while paused, a running lp waits for the scheduler.
  void pause();
  void resume();

  // Runs a CUPS client program against this scheduler; throws when it fails.
  ProcessResult client(const std::vector<std::string>& argv) const;

 private:
  TempDir dir_;
  std::optional<Child> child_;
  bool paused_ = false;
};

}  // namespace quillo::test

// Skips the current test, with the reason, when no CUPS scheduler is installed.
#define QUILLO_REQUIRE_CUPSD()                                                  \
  do {                                                                          \
    if (!::quillo::test::Cupsd::available()) GTEST_SKIP() << ::quillo::test::Cupsd::skip_reason(); \
  } while (false)
