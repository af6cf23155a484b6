#include "cli.hpp"
#include "state.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

namespace {

// Flushes standard output; a result line that could not be written is a failure, since the
// caller would otherwise read the missing line as an empty result.
std::expected<void, std::string> finish_output() {
  errno = 0;
  std::cout.flush();
  int err = errno;
  if (std::fflush(stdout) != 0) err = errno;
  if (!std::cout || std::ferror(stdout)) return std::unexpected(quillo::os_error(err != 0 ? err : EIO));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // An ignored SIGCHLD inherited from the parent would make the kernel reap our children
  // before we can wait for them.
  ::signal(SIGCHLD, SIG_DFL);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = quillo::run(args);
  auto output = finish_output();
  if (result && !output) result = output;
  if (!result) {
    std::cerr << "Quillo: " << result.error() << '\n';
    return 1;
  }
  return 0;
}
