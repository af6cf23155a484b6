/*
 * Counts held sections in a counter the signal handler can read. While the count is above zero,
 * SIGTERM is only recorded, and the stored notice is written once. Otherwise the handler restores
 * the default action and raises the signal again, so the process ends by it. defer_termination
 * installs the handler. end_if_terminated, called after a section, ends the process once a stop
 * was recorded and no hold remains.
 */
#include "termination.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace quillo {
namespace {

volatile sig_atomic_t held = 0;
volatile sig_atomic_t pending = 0;

// Written from the signal handler, so kept in a fixed buffer.
std::array<char, 1024> notice{};
volatile sig_atomic_t notice_size = 0;

void die_by_sigterm() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::raise(SIGTERM);
  // Delivered when the handler returns, or at once outside it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void on_sigterm(int) {
  if (held > 0) {
    // The notice goes out only for the first deferred SIGTERM. errno is saved and restored because
    // the interrupted code may be about to read it.
    if (pending == 0 && notice_size > 0) {
      const int saved = errno;
      [[maybe_unused]] ssize_t written = ::write(2, notice.data(), static_cast<std::size_t>(notice_size));
      errno = saved;
    }
    pending = 1;
    return;
  }
  die_by_sigterm();
}

}  // namespace

void set_deferred_stop_notice(const std::string& line) {
  notice_size = 0;
  const std::size_t size = std::min(line.size(), notice.size());
  std::copy_n(line.data(), size, notice.data());
  notice_size = static_cast<sig_atomic_t>(size);
}

void defer_termination() {
  struct sigaction action {};
  action.sa_handler = on_sigterm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
}

TerminationHold::TerminationHold() { held = held + 1; }

TerminationHold::~TerminationHold() { held = held - 1; }

void end_if_terminated() {
  if (pending != 0 && held == 0) die_by_sigterm();
}

}  // namespace quillo
