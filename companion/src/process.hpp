#pragma once
// Running an external program: started by absolute path without a shell, its standard input
// written whole and closed, its standard output and standard error collected whole, waited for.

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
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
    time_limit,   // the child ran past its time limit and was killed
    output_limit, // the child wrote more than the output limit and was killed
  };
  Stage stage;
  std::string message;  // the operating system's error text, "{text} (os error {code})"; for
                        // the two limits, which limit was passed
};

// Bounds on one run: past the time or the output limit the child is killed (SIGKILL) and
// waited for. The address-space and CPU-time limits are set on the child (prlimit) before its
// standard input is written or closed; the address-space one is left out in sanitizer builds.
struct RunLimits {
  std::optional<std::chrono::seconds> time;                    // from the start
  std::size_t output = std::numeric_limits<std::size_t>::max();  // bytes of standard output
  std::optional<std::uint64_t> address_space;                  // bytes (RLIMIT_AS)
  std::optional<unsigned> cpu_seconds;                         // soft limit; the hard one a second later
  bool bare_environment = false;  // the child gets no environment (but the sanitizers' options)
};

enum class ErrorOutput { collect, discard };

// Starts `program` (an absolute path, not looked up in PATH) with `args` after the program
// name and the caller's environment less QUILLO_PRINT_TOKEN and QUILLO_EINK_WEBHOOK, writes `input` to its standard input and closes it,
// collects both output streams while writing, and waits for the exit. The child starts with
// default signal dispositions and an empty signal mask. A child that stops reading its
// input early is a write_input failure. A child that passes a limit is killed, and the run
// fails with the time_limit or output_limit stage.
// With `descriptor_3` (not -1), the child also gets that open file as its descriptor 3 (a path
// for it there is "/dev/fd/3").
std::expected<ProcessOutcome, ProcessFailure> run_program(const std::string& program,
                                                          const std::vector<std::string>& args,
                                                          std::string_view input = {},
                                                          ErrorOutput error_output = ErrorOutput::collect,
                                                          const RunLimits& limits = {}, int descriptor_3 = -1);

}  // namespace quillo
