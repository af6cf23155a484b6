#pragma once
// QuilloBar's command line: which mode the arguments ask for, and the texts it prints on its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

enum class LaunchMode { renderDisplay, configure, help, application };

// Exact, case-sensitive membership anywhere in `arguments`; the render mode wins over the
// configure mode, and both over "--help" (which prints the options and exits).
LaunchMode launchModeFor(const std::vector<std::string>& arguments);

// What "--help" prints: the usage line and every option, one a line.
std::string_view commandLineHelp();

// What "--version", "-h" and "--help" print when no headless mode is asked for: these are
// answered before anything else is loaded and never start the application. Nothing otherwise.
std::optional<std::string> immediateAnswer(const std::vector<std::string>& arguments);

}  // namespace quillo
