#include "parse_sandbox.hpp"

#include <fcntl.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace quillo::sandbox {
namespace {

std::unexpected<std::string> os_failure(const char* what, int code) {
  return std::unexpected(std::string(what) + ": " + std::strerror(code) + " (os error " + std::to_string(code) + ")");
}

std::expected<void, std::string> set_limit(int resource, rlim_t soft, rlim_t hard) {
  rlimit now {};
  if (::getrlimit(resource, &now) != 0) return os_failure("getrlimit", errno);
  // Never above what the process may have already.
  if (now.rlim_max != RLIM_INFINITY && hard > now.rlim_max) hard = now.rlim_max;
  if (soft > hard) soft = hard;
  const rlimit lowered{soft, hard};
  if (::setrlimit(resource, &lowered) != 0) return os_failure("setrlimit", errno);
  return {};
}

[[noreturn]] void out_of_memory() { ::_exit(over_bound_status); }

// What a parse does: read and write the descriptors it holds, find its place in them, manage
// its memory, read the clock, and end. Everything else ends the process (SIGSYS).
constexpr int allowed[] = {
    SCMP_SYS(read),        SCMP_SYS(write),         SCMP_SYS(readv),     SCMP_SYS(writev),
    SCMP_SYS(pread64),     SCMP_SYS(lseek),         SCMP_SYS(fstat),     SCMP_SYS(newfstatat),
    SCMP_SYS(statx),       SCMP_SYS(close),         SCMP_SYS(fcntl),     SCMP_SYS(brk),
    SCMP_SYS(munmap),        SCMP_SYS(mremap),    SCMP_SYS(madvise),
    SCMP_SYS(futex),       SCMP_SYS(getrandom),     SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday),
    SCMP_SYS(getrusage),   SCMP_SYS(rt_sigreturn),  SCMP_SYS(rt_sigprocmask), SCMP_SYS(exit),
    SCMP_SYS(exit_group),
};

// What a renderer needs beyond a parse: its font library reads files and lists directories.
constexpr int allowed_for_render[] = {
    SCMP_SYS(getdents64), SCMP_SYS(readlink),  SCMP_SYS(readlinkat), SCMP_SYS(access),
    SCMP_SYS(faccessat),  SCMP_SYS(faccessat2), SCMP_SYS(fstatfs),   SCMP_SYS(statfs),
    SCMP_SYS(stat),       SCMP_SYS(lstat),      SCMP_SYS(uname),     SCMP_SYS(getpid),
    SCMP_SYS(gettid),     SCMP_SYS(getuid),     SCMP_SYS(geteuid),   SCMP_SYS(getgid),
    SCMP_SYS(getegid),    SCMP_SYS(sched_yield), SCMP_SYS(rt_sigaction), SCMP_SYS(sysinfo),
};

// The filter of a parse; for a renderer (`render`) also the calls of allowed_for_render and
// files opened for reading, with EACCES instead of the end of the process for anything else.
std::expected<void, std::string> install_filter(bool render) {
  scmp_filter_ctx filter = ::seccomp_init(render ? SCMP_ACT_ERRNO(EACCES) : SCMP_ACT_KILL_PROCESS);
  if (filter == nullptr) return std::unexpected(std::string("seccomp_init failed"));
  int rc = 0;
  for (int call : allowed) {
    if (rc == 0) rc = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
  }
  // Memory may be mapped readable and writable, never executable.
  for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
    if (rc == 0) rc = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1, SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
  }
  if (render) {
    for (int call : allowed_for_render) {
      if (rc == 0) rc = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    }
    // Files are opened for reading only: no write access, no creation, no truncation.
    // (O_TMPFILE includes O_DIRECTORY, which a folder opened for listing has too: only its own bit.)
    constexpr scmp_datum_t writing = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (O_TMPFILE & ~O_DIRECTORY);
    if (rc == 0) rc = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), 1, SCMP_A2(SCMP_CMP_MASKED_EQ, writing, 0));
    if (rc == 0) rc = ::seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), 1, SCMP_A1(SCMP_CMP_MASKED_EQ, writing, 0));
  }
  if (rc == 0) rc = ::seccomp_load(filter);
  ::seccomp_release(filter);
  if (rc != 0) return os_failure("seccomp", -rc);
  return {};
}

std::expected<void, std::string> set_bounds() {
  std::set_new_handler(out_of_memory);
  if (auto set = set_limit(RLIMIT_CORE, 0, 0); !set) return set;
  if (auto set = set_limit(RLIMIT_CPU, parse_cpu_seconds, parse_cpu_seconds + 1); !set) return set;
  if (!fully_confined()) return {};
  if (auto set = set_limit(RLIMIT_AS, parse_address_space, parse_address_space); !set) return set;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return os_failure("no_new_privs", errno);
  return {};
}

}  // namespace

std::expected<void, std::string> confine_render() {
  if (auto bounded = set_bounds(); !bounded) return bounded;
  if (!fully_confined()) return {};
  return install_filter(true);
}

std::expected<void, std::string> confine_parse() {
  if (auto bounded = set_bounds(); !bounded) return bounded;
  if (!fully_confined()) return {};
  return install_filter(false);
}

bool near_address_space_bound() {
  rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return false;
  const auto peak = static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // kilobytes
  return peak >= parse_address_space / 4 * 3;
}

}  // namespace quillo::sandbox
