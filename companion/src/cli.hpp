#pragma once

#include <expected>
#include <string>
#include <vector>

namespace quillo {

// Dispatches one command line (the arguments after the program name). Results go to
// standard output; a failure comes back as the user's message.
std::expected<void, std::string> run(const std::vector<std::string>& args);

}  // namespace quillo
