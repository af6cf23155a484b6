// QuilloBar's process entry: picks the launch mode from the arguments and runs it.

#include <algorithm>
#include <iostream>
#include <string_view>
#include <string>
#include <vector>

#include "configure_mode.hpp"
#include "launch.hpp"
#include "render_mode.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  // Answered before any window system is needed: these never start the application.
  const auto given = [&](std::string_view option) { return std::ranges::find(arguments, option) != arguments.end(); };
  if (!given("--render-display-stdin") && !given("--configure-stdin")) {
    if (given("--version")) {
      std::cout << "QuilloBar " QUILLO_VERSION "\n" << std::flush;
      return std::cout ? 0 : 1;
    }
    if (given("-h") || given("--help")) {
      std::cout << quillo::commandLineHelp() << "  -h                       the same as --help\n"
                << "  --version                print the version and exit\n"
                << std::flush;
      return std::cout ? 0 : 1;
    }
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
