#include "memory_limit.hpp"

#include <sys/resource.h>

#include <optional>

namespace quillo {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_MEMORY__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

std::optional<rlimit> inherited;

}  // namespace

void limit_address_space() {
  if (sanitized || inherited) return;
  rlimit now {};
  if (::getrlimit(RLIMIT_AS, &now) != 0) return;
  if (now.rlim_cur != RLIM_INFINITY && now.rlim_cur <= companion_address_space) return;
  rlimit lowered = now;
  lowered.rlim_cur = companion_address_space;
  if (::setrlimit(RLIMIT_AS, &lowered) == 0) inherited = now;
}

void restore_address_space(pid_t pid) {
  if (!inherited) return;
  // A soft limit may be raised up to the hard one without privilege; the hard one is unchanged.
  ::prlimit(pid, RLIMIT_AS, &*inherited, nullptr);
}

void restore_own_address_space() {
  if (!inherited) return;
  if (::setrlimit(RLIMIT_AS, &*inherited) == 0) inherited.reset();
}

bool address_space_limits_apply() { return !sanitized; }

}  // namespace quillo
