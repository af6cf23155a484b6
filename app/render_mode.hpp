#pragma once
// The render mode turns a JSON request on standard input into a display frame, without any
// window system, session or Qt (the launcher P/bin/QuilloBar answers it on its own).

#include <iosfwd>
#include <string>
#include <string_view>

#include "command_line.hpp"

namespace quillo {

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
