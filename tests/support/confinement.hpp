#pragma once
// A sandboxed child seen from outside. The programs that parse untrusted files (quillo-pdf-check,
// quillo-render) read their standard input to its end only once they have confined themselves;
// a test holds that input open, looks at /proc while they wait, then lets them finish.

#include <string>
#include <vector>

namespace quillo::test {

struct Confinement {
  std::string status;  // /proc/PID/status while the child waited
  std::string limits;  // /proc/PID/limits likewise
  int wait_status = 0;  // how it ended, as waitpid tells
};

// Runs `argv` without an environment, with the file `pdf` as descriptor 3, standard output to
// /dev/null and a pipe as standard input; waits (at most 5 s) until its bounds show, reads /proc,
// closes the pipe and waits for the child.
Confinement observe_confinement(const std::vector<std::string>& argv, const std::string& pdf);

// The bounds of a parse, as a child of `observe_confinement` must show them: 2 s of CPU, and
// (outside sanitizer builds) 256 MB of address space, no new privileges and a seccomp filter;
// and it ended with status 0.
void expect_parse_bounds(const Confinement& seen);

}  // namespace quillo::test
