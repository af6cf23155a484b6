#pragma once
// What the tests and benchmarks that run the real quillo-print share: its environment against
// the stand-in and a private cupsd, and where it keeps a display's state.

#include "tests/support/cupsd.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stand_in.hpp"

#include <string>

namespace quillo::test {

// A run with `home` as HOME, the stand-in as the Quillo service with the delivery key `key`,
// printing through `cups`.
ProcessOptions service_options(const std::string& home, const StandIn& service, const std::string& key,
                               const Cupsd& cups);

// Leaves curl only HOME's ~/.curlrc (StandIn::write_curlrc): no inherited CA bundle, curl home
// or configuration folder.
void curlrc_only(ProcessOptions& options);

// A `sync` run with `home` as HOME uploading to `address`, curl reading only HOME's ~/.curlrc.
ProcessOptions sync_options(const std::string& home, const std::string& address);

// A webhook address on TRMNL's host of its own for `name` in this process, so that display
// folders and logged uploads never mix between cases or programs.
std::string trmnl_webhook(const std::string& name);

// Where quillo-print keeps the state of the display behind `address` in `home`.
std::string display_dir(const std::string& home, const std::string& address);

}  // namespace quillo::test
