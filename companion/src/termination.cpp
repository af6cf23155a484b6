#include "termination.hpp"

#include <signal.h>

namespace quillo {
namespace {

volatile sig_atomic_t held = 0;
volatile sig_atomic_t pending = 0;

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
    pending = 1;
    return;
  }
  die_by_sigterm();
}

}  // namespace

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
