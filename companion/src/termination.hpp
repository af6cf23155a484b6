#pragma once
// SIGTERM during a print submission: the submission is finished first (lp waited for, the
// receipt stored, the marker removed), then the process ends by the signal as it would have.

namespace quillo {

// Installs the SIGTERM handler; outside a held section the signal ends the process at once.
void defer_termination();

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
