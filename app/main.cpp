// The tray application's process entry (P/libexec/quillo/QuilloBar, started by P/bin/QuilloBar):
// picks the launch mode from the arguments and runs it.

#include <iostream>
#include <string>
#include <vector>

#include "command_line.hpp"
#include "configure_mode.hpp"
#include "launch.hpp"
#include "render_mode.hpp"

// Runs the process's launch mode. An immediate answer comes before any mode and exits 1 only when
// writing it failed. The frame renderer unties cin from cout so reading input does not flush
// output. Configure and help use the standard streams, and the application gets the original argc
// and argv. The final return 1 is reached only for a mode value outside the switch.
int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto answer = quillo::immediateAnswer(arguments)) {
    std::cout << *answer << std::flush;
    return std::cout ? 0 : 1;
  }
  switch (quillo::launchModeFor(arguments)) {
    case quillo::LaunchMode::renderDisplay:
      std::cin.tie(nullptr);
      return quillo::runRenderDisplayMode(std::cin, std::cout, std::cerr);
    case quillo::LaunchMode::configure:
      return quillo::runConfigureMode(std::cin, std::cout, std::cerr);
    case quillo::LaunchMode::help:
      std::cout << quillo::commandLineHelp() << std::flush;
      return std::cout ? 0 : 1;
    case quillo::LaunchMode::application:
      return quillo::runApplication(argc, argv);
  }
  return 1;
}
