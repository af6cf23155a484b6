#pragma once
// The companion's own address-space limit: a backstop so that an input no check foresaw ends
// the run with "Not enough memory to finish" instead of driving the machine into swap. The
// programs it starts (curl, lp, lpstat) get back the limit the companion was started with.

#include <sys/types.h>

#include <cstdint>

namespace quillo {

// The companion's address-space bound: far above what the largest issue (256 MB) needs.
inline constexpr std::uint64_t companion_address_space = std::uint64_t{3} << 30;

// Lowers this process's soft RLIMIT_AS to companion_address_space (a lower limit stays), and
// remembers the limit it had. Does nothing in builds with a sanitizer, which reserve terabytes
// of address space for their shadow memory.
void limit_address_space();

// Gives the started program `pid` the limit this process had before limit_address_space.
void restore_address_space(pid_t pid);

// Gives this process back the limit it had before limit_address_space, as it replaces its
// own image (exec): the new image starts from it, lowers it again and remembers it.
void restore_own_address_space();

// False in sanitizer builds, where no address-space limit is set on anything.
bool address_space_limits_apply();

}  // namespace quillo
