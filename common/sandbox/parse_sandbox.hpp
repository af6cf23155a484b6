#pragma once
// The bounds a process puts on itself before it parses an untrusted file (an issue PDF): an
// address-space limit, a CPU-time limit, no core file, no new privileges, and a system-call
// allow-list (seccomp) that leaves it reading and writing the descriptors it already holds and
// managing its own memory, nothing else: no file opened, no socket, no process started.
// A parse that passes a bound ends the process; its parent reads that as "too complex",
// never as a broken file, and never sees a partial answer.

#include <cstdint>
#include <expected>
#include <string>

namespace quillo::sandbox {

// Address space of a parse: far more than a real issue needs (tens of megabytes).
inline constexpr std::uint64_t parse_address_space = std::uint64_t{256} << 20;
// CPU time of a parse: a real issue takes a few hundredths of a second. The soft limit sends
// SIGXCPU, the hard one, a second later, SIGKILL.
inline constexpr unsigned parse_cpu_seconds = 2;

// The exit status of a parse that ran out of its address space.
inline constexpr int over_bound_status = 3;

// False in sanitizer builds, whose shadow memory needs terabytes of address space: there the
// address-space limit is left out and the system-call filter too (the leak checker starts a
// thread and traces the process at exit). The CPU-time limit holds in every build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__SANITIZE_MEMORY__)
constexpr bool fully_confined() { return false; }
#else
constexpr bool fully_confined() { return true; }
#endif

// Puts the bounds on this process. Afterwards an allocation that fails ends the process at
// once with over_bound_status. Fails with the operating system's message when a bound cannot
// be set; the caller must then not parse.
std::expected<void, std::string> confine_parse();

// The same bounds for a process that draws an untrusted file (the display frame's renderer),
// whose font library must still read the system's fonts and their configuration: files may be
// opened for reading only, directories listed; every other call outside the allow-list fails
// with EACCES instead of ending the process (so no socket, no file opened for writing, no
// process started, no executable memory), which a library probing its surroundings survives.
std::expected<void, std::string> confine_render();

// Whether a parse that ended with a failure had come close to its address-space bound (its
// peak resident size above three quarters of it): such a failure is the bound, not the file.
bool near_address_space_bound();

}  // namespace quillo::sandbox
