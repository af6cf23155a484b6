// The settings window as a screen reader meets it: QuilloBar in preview mode on Xvfb with the
// AT-SPI bus, walked with Tab through the AT-SPI registry by python3-pyatspi
// (screen_reader_walk.py). Every Tab stop is a named control with its role and label, in order,
// and Return in the key field changes the status with the events that Orca speaks. Skipped only
// when Xvfb cannot start.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"

namespace quillo {
namespace {

std::vector<std::string> linesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  return found;
}

TEST(ScreenReader, TabReachesEveryControlByRoleAndNameAndTheStatusIsAnnounced) {
  test::TempDir home;
  const test::ProcessResult walk = test::run_process(
      {"/usr/bin/timeout", "120", "/usr/bin/dbus-run-session", "--", "/usr/bin/python3", test::source_dir + "/app/tests/screen_reader_walk.py",
       test::quillobar_bin, home.path()},
      test::with_env({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt}, {"AT_SPI_BUS_ADDRESS", std::nullopt}}));
  if (walk.status == 77) GTEST_SKIP() << walk.err;
  ASSERT_EQ(walk.status, 0) << walk.out << walk.err;

  // Preview mode: no key saved yet, printing only, no printer chosen. role | name | labelled by
  // [| group]. A list is named by its choice and labelled by its row (Qt on Linux); the status
  // lines are not Tab stops: they announce themselves.
  const std::vector<std::string> expected{
      "password text | Delivery key | Delivery key",
      "push button | Show key | ",
      "push button | Get a key in your newsroom \u2197 | ",
      "radio button | Printer |  | in panel Deliver to",
      "combo box | Choose a printer | Printer",
      "combo box | Up to 3 pages | Pages",
      "check box | Deliver new issues automatically | Deliver new issues automatically",
      "check box | Open at login | Open at login",
      "check box | Notify on delivery | Notify on delivery",
      "push button | Advanced | ",
      "push button | Save | ",
  };
  EXPECT_EQ(linesStarting(walk.out, "stop | "), expected) << walk.out << walk.err;

  // Return in the key field saved (preview: nothing stored); the footer's status line sent its
  // new name and showed itself as a notification.
  const std::string saved = "Preview only. No settings saved and no device contacted.";
  const std::vector<std::string> events = linesStarting(walk.out, "event | ");
  const auto heard = [&](const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
  };
  EXPECT_TRUE(heard("object:property-change:accessible-name | notification | " + saved)) << walk.out;
  EXPECT_EQ(std::count(events.begin(), events.end(), "object:state-changed:showing | notification | " + saved), 1)
      << walk.out;
}

}  // namespace
}  // namespace quillo
