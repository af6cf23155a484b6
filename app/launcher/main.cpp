// P/bin/QuilloBar: answers what needs no desktop (the version, the help, a display frame) without
// loading Qt, and otherwise becomes the tray application P/libexec/quillo/QuilloBar in the same
// process (exec), with the same arguments, environment and descriptors. A frame request costs
// no more than the sandboxed renderer it runs; the application's start is unchanged.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bundle_prefix.hpp"
#include "command_line.hpp"
#include "render_mode.hpp"

namespace {

bool write_all(std::FILE* to, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), to) == text.size() && std::fflush(to) == 0;
}

std::string read_standard_input() {
  std::string text;
  char piece[65536];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, piece, sizeof piece);
    if (got > 0) {
      text.append(piece, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      return text;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto answer = quillo::immediateAnswer(arguments)) return write_all(stdout, *answer) ? 0 : 1;
  if (quillo::launchModeFor(arguments) == quillo::LaunchMode::renderDisplay) {
    const quillo::RenderModeOutcome outcome = quillo::renderDisplayRequest(read_standard_input());
    const bool written = write_all(stdout, outcome.out);
    write_all(stderr, outcome.err);
    return written ? outcome.status : 1;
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
