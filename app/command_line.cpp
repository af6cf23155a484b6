/*
 * Chooses how the process starts from its command-line words and answers --version and --help
 * before anything else runs. launchModeFor checks the words in a fixed precedence: render, then
 * configure, then help, otherwise application. immediateAnswer returns text to print before
 * exiting. It never returns text when either stdin mode is present, so those modes win over --help
 * and --version.
 */
#include "command_line.hpp"

#include <algorithm>

namespace quillo {

namespace {

// Matches only whole words, so "--help=x" does not count.
bool has_argument(const std::vector<std::string>& arguments, std::string_view wanted) {
  return std::ranges::find(arguments, wanted) != arguments.end();
}

}  // namespace

// The order of these checks decides mixed lines: "--help --configure-stdin" runs configure, and
// "-h" alone gives application here.
LaunchMode launchModeFor(const std::vector<std::string>& arguments) {
  if (has_argument(arguments, "--render-display-stdin")) return LaunchMode::renderDisplay;
  if (has_argument(arguments, "--configure-stdin")) return LaunchMode::configure;
  if (has_argument(arguments, "--help")) return LaunchMode::help;
  return LaunchMode::application;
}

// The text is a string literal, so the view stays valid for the whole run.
std::string_view commandLineHelp() {
  return "Usage: QuilloBar [OPTION]...\n"
         "Quillo in the system tray: keeps the settings, holds the delivery key in the desktop keyring,\n"
         "checks for a new issue every five minutes and delivers it through quillo-print.\n"
         "\n"
         "Options:\n"
         "  --show-settings          open the settings window at launch\n"
         "  --preview-settings       show the settings window with sample printers; nothing is read from\n"
         "                           the keyring, stored, printed or uploaded\n"
         "  --snapshot PATH          with --preview-settings: write a PNG picture of the settings window\n"
         "                           to PATH, then quit\n"
         "  --render-display-stdin   render the e-ink frame that the JSON request on standard input\n"
         "                           describes, then exit\n"
         "  --configure-stdin        store the delivery key and service given as JSON on standard input,\n"
         "                           then exit\n"
         "  --help                   print this help and exit\n";
}

std::optional<std::string> immediateAnswer(const std::vector<std::string>& arguments) {
  if (has_argument(arguments, "--render-display-stdin") || has_argument(arguments, "--configure-stdin")) {
    return std::nullopt;
  }
  // QUILLO_VERSION must expand to a string literal, which is joined to the others at compile time.
  if (has_argument(arguments, "--version")) return std::string("QuilloBar " QUILLO_VERSION "\n");
  if (has_argument(arguments, "-h") || has_argument(arguments, "--help")) {
    // The two extra lines list -h and --version, which commandLineHelp leaves out, so the help
    // printed here names both.
    return std::string(commandLineHelp()) + "  -h                       the same as --help\n" +
           "  --version                print the version and exit\n";
  }
  return std::nullopt;
}

}  // namespace quillo
