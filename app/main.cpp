// QuilloBar's process entry: picks the launch mode from the arguments and runs it.

#include <iostream>
#include <string>
#include <vector>

#include "render_mode.hpp"

namespace {

// Storing a printer connection handed over on standard input is not part of this build yet.
int runConfigureMode() {
  std::cerr << "Could not configure Quillo.\n";
  return 1;
}

int runApplication() { return 0; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (quillo::launchModeFor(arguments)) {
    case quillo::LaunchMode::renderDisplay:
      std::cin.tie(nullptr);
      return quillo::runRenderDisplayMode(std::cin, std::cout, std::cerr);
    case quillo::LaunchMode::configure:
      return runConfigureMode();
    case quillo::LaunchMode::application:
      return runApplication();
  }
  return 1;
}
