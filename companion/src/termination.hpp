#pragma once
// SIGTERM during a print submission: the submission is finished first (lp waited for, the
// receipt stored, the marker removed), then the process ends by the signal as it would have.

#include <string>

namespace quillo {

// Installs the SIGTERM handler; outside a held section the signal ends the process at once.
void defer_termination();

// A line (with its line feed) written to standard error when SIGTERM arrives during a held
// section, so that a stop that waits says so. Empty by default; longer lines are cut.
void set_deferred_stop_notice(const std::string& line);

// While one of these lives, SIGTERM is only recorded.
class TerminationHold {
 public:
  TerminationHold();
  ~TerminationHold();
  TerminationHold(const TerminationHold&) = delete;
  TerminationHold& operator=(const TerminationHold&) = delete;
};

// Ends the process by SIGTERM when one arrived during a held section; call it once the
// section's outcome has been written.
void end_if_terminated();

}  // namespace quillo
