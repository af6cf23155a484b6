#pragma once
// QuilloBar's headless modes are chosen from the process arguments; the render mode turns a
// JSON request on standard input into a display frame, without any window system or session.

#include <iosfwd>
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

struct RenderModeOutcome {
  int status = 1;
  std::string out;  // text for standard output
  std::string err;  // text for standard error
};

// Handles one request document {"pdf": path, "output": path, "model": "og" | "x"} with the
// the optional members "photos": "threshold" (the default) | "dithered" and "layout": "whole" (the
// default) | "top": renders the frame and says how it went.
RenderModeOutcome renderDisplayRequest(std::string_view request);

// The render mode as a process: reads `in` to its end, writes the outcome, returns the exit status.
int runRenderDisplayMode(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace quillo
