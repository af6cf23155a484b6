// QuilloBar's process entry: picks the launch mode from the arguments and runs it.

#include <iostream>
#include <string>
#include <vector>

#include "configure_mode.hpp"
#include "launch.hpp"
#include "render_mode.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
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
