// P/bin/QuilloBar: answers what needs no desktop (the version, the help, a display frame) without
// loading Qt, and otherwise becomes the tray application P/libexec/quillo/QuilloBar in the same
// process (exec), with the same arguments, environment and descriptors. A frame request costs
// no more than the sandboxed renderer it runs; the application's start is unchanged.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bundle_prefix.hpp"
#include "command_line.hpp"
#include "render_mode.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto answer = quillo::immediateAnswer(arguments)) {
    std::cout << *answer << std::flush;
    return std::cout ? 0 : 1;
  }
  if (quillo::launchModeFor(arguments) == quillo::LaunchMode::renderDisplay) {
    std::cin.tie(nullptr);
    return quillo::runRenderDisplayMode(std::cin, std::cout, std::cerr);
  }

  const std::string application = quillo::bundle::application(quillo::bundle::executablePrefix()).string();
  std::vector<char*> args;
  static char fallback_name[] = "QuilloBar";
  args.push_back(argc > 0 ? argv[0] : fallback_name);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(application.c_str(), args.data());
  std::fprintf(stderr, "QuilloBar could not start %s: %s\n", application.c_str(), std::strerror(errno));
  return 1;
}
