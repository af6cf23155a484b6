#pragma once
// Running an external program: started by absolute path without a shell, its standard input
// written whole and closed, its standard output and standard error collected whole, waited for.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

struct ProcessOutcome {
  bool exited = false;  // ended through exit; false when a signal ended it
  int code = -1;        // the exit status, or the signal number when !exited
  std::string out;      // standard output, as raw bytes
  std::string err;      // standard error, as raw bytes (empty when discarded)
  bool success() const { return exited && code == 0; }
};

struct ProcessFailure {
  enum class Stage {
    open_input,   // the pipe for the child's standard input could not be made
    start,        // the other pipes, or starting the program
    write_input,  // writing the standard input
    wait,         // collecting the output or waiting for the exit
  };
  Stage stage;
  std::string message;  // the operating system's error text, "{text} (os error {code})"
};

enum class ErrorOutput { collect, discard };

// Starts `program` (an absolute path, not looked up in PATH) with `args` after the program
// name and the caller's environment less QUILLO_PRINT_TOKEN and QUILLO_EINK_WEBHOOK, writes `input` to its standard input and closes it,
// collects both output streams while writing, and waits for the exit. The child starts with
// default signal dispositions and an empty signal mask. A child that stops reading its
// input early is a write_input failure.
std::expected<ProcessOutcome, ProcessFailure> run_program(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          std::string_view input = {},
                                                          ErrorOutput error_output = ErrorOutput::collect);

}  // namespace quillo
