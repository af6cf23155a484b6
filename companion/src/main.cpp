#include "cli.hpp"
#include "issue_pdf.hpp"
#include "journal.hpp"
#include "memory_limit.hpp"
#include "state.hpp"
#include "termination.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

namespace {

// Flushes standard output; a result line that could not be written is a failure, since the
// caller would otherwise read the missing line as an empty result.
std::expected<void, std::string> finish_output() {
  errno = 0;
  int err = 0;
  if (std::fflush(stdout) != 0) err = errno;
  if (std::ferror(stdout)) return std::unexpected(quillo::os_error(err != 0 ? err : EIO));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // An ignored SIGCHLD inherited from the parent would make the kernel reap our children
  // before we can wait for them.
  ::signal(SIGCHLD, SIG_DFL);
  // Every file and folder the companion makes is private, whatever umask it was started with.
  ::umask(::umask(0) | 077);
  quillo::limit_address_space();
  std::expected<void, std::string> result;
  try {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    result = quillo::run(args);
  } catch (const std::bad_alloc&) {
    result = std::unexpected(std::string(quillo::not_enough_memory_message));
  }
  auto output = finish_output();
  if (result && !output) result = output;
  if (!result) {
    using quillo::journal::Priority;
    // Text from outside (curl's lines, answers, lp's diagnosis) was redacted where it came in;
    // the companion's own words are written as they are.
    quillo::journal::write_line(2, Priority::err, "Quillo: " + result.error());
  }
  quillo::end_if_terminated();
  return result ? 0 : 1;
}
