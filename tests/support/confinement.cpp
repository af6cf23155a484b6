/*
 * Runs a parser program with its standard input held open, samples its /proc status and limits
 * while it waits for that input to end, then releases and reaps it. expect_parse_bounds then
 * asserts on the Confinement that observe_confinement returned.
 */
#include "tests/support/confinement.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/sandbox/parse_sandbox.hpp"
#include "tests/support/process.hpp"

namespace quillo::test {

namespace {

// The /proc/PID/limits row for CPU time with soft limit 2 and hard limit 3, including the spacing
// the kernel prints between columns.
constexpr std::string_view cpu_bound = "Max cpu time              2                    3";

bool bounded(const std::string& status, const std::string& limits) {
  // Under full confinement the sign to stop polling is seccomp mode 2, a filter; otherwise only
  // the CPU limit row can appear.
  if (sandbox::fully_confined()) return status.find("Seccomp:\t2") != std::string::npos;
  return limits.find(cpu_bound) != std::string::npos;
}

}  // namespace

Confinement observe_confinement(const std::vector<std::string>& argv, const std::string& pdf) {
  Confinement seen;
  int input[2];
  if (::pipe(input) != 0) return seen;
  const int file = ::open(pdf.c_str(), O_RDONLY);
  const pid_t pid = ::fork();
  // The child closes its copy of the pipe's write end, so the end of input arrives only when the
  // parent closes its own copy below.
  if (pid == 0) {
    ::dup2(input[0], 0);
    ::dup2(file, 3);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(input[1]);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    char* const envp[] = {nullptr};
    ::execve(args[0], args.data(), envp);
    ::_exit(127);
  }
  ::close(input[0]);
  if (file >= 0) ::close(file);
  const std::string proc = "/proc/" + std::to_string(pid);
  // Polls every 10 ms for at most 500 rounds, about 5 s; a failed fork leaves pid at -1, so
  // polling and waiting are skipped.
  for (int i = 0; i < 500 && pid > 0 && !bounded(seen.status, seen.limits); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    seen.status = read_file(proc + "/status");
    seen.limits = read_file(proc + "/limits");
  }
  ::close(input[1]);
  if (pid > 0) ::waitpid(pid, &seen.wait_status, 0);
  return seen;
}

void expect_parse_bounds(const Confinement& seen) {
  EXPECT_TRUE(WIFEXITED(seen.wait_status) && WEXITSTATUS(seen.wait_status) == 0) << seen.wait_status;
  EXPECT_NE(seen.limits.find(cpu_bound), std::string::npos) << seen.limits;
  if (sandbox::fully_confined()) {
    EXPECT_NE(seen.status.find("Seccomp:\t2"), std::string::npos) << seen.status;
    EXPECT_NE(seen.status.find("NoNewPrivs:\t1"), std::string::npos) << seen.status;
    EXPECT_NE(seen.limits.find("Max address space         268435456            268435456"), std::string::npos)
        << seen.limits;
  }
}

}  // namespace quillo::test
