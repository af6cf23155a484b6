// The settings window as a screen reader meets it: QuilloBar in preview mode on Xvfb with the
// AT-SPI bus, walked with Tab through the AT-SPI registry by python3-pyatspi
// (screen_reader_walk.py). Every Tab stop is a named control with its role and label, in order,
// and Return in the key field changes the status with the events that Orca speaks. Skipped only
// when Xvfb cannot start.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>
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
      "check box | Show key | ",
      "push button | Get a key in your newsroom \u2197 | ",
      "radio button | Printer |  | in panel Deliver to",
      "combo box | Choose a printer | Printer",
      "combo box | Up to 3 pages | Pages",
      "check box | Deliver new issues automatically | Deliver new issues automatically",
      "check box | Open at login | Open at login",
      "check box | Notify on delivery | Notify on delivery",
      "push button | Advanced | ",
      "push button | Save | ",
      "push button | Menu | ",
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

// What screen_reader_events.py heard, by step: the events ("type | role | name | detail1 |
// detail2 | data") and the properties asked ("field | what | value").
struct Heard {
  std::vector<std::string> secrets;
  std::map<std::string, std::vector<std::string>> events, properties;
  std::vector<std::string> table;
  std::vector<std::string> windows;
};

Heard parse(const std::string& transcript) {
  Heard heard;
  std::istringstream in(transcript);
  std::string step;
  const auto after = [](const std::string& line, const std::string& prefix) { return line.substr(prefix.size()); };
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("secret | ", 0) == 0) heard.secrets.push_back(after(line, "secret | "));
    else if (line.rfind("step | ", 0) == 0) step = after(line, "step | ");
    else if (line.rfind("event | ", 0) == 0) heard.events[step].push_back(after(line, "event | "));
    else if (line.rfind("property | ", 0) == 0) heard.properties[step].push_back(after(line, "property | "));
    else if (line.rfind("table | ", 0) == 0) heard.table.push_back(after(line, "table | "));
    else if (line.rfind("window | ", 0) == 0) heard.windows.push_back(after(line, "window | "));
  }
  return heard;
}

bool has(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::ranges::any_of(lines, [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

long count(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::ranges::count_if(lines, [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
}

// The field of a " | "-separated line.
std::string field(const std::string& line, std::size_t index) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) {
    start = line.find(" | ", start);
    if (start == std::string::npos) return {};
    start += 3;
  }
  return line.substr(start, line.find(" | ", start) - start);
}

TEST(ScreenReader, SecretsStaySilentAndEveryChoiceToggleAndTableIsHeard) {
  test::TempDir home;
  const test::ProcessResult run = test::run_process(
      {"/usr/bin/timeout", "180", "/usr/bin/dbus-run-session", "--", "/usr/bin/python3",
       test::source_dir + "/app/tests/screen_reader_events.py", test::quillobar_bin, home.path()},
      test::with_env({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt},
                      {"WAYLAND_DISPLAY", std::nullopt}, {"AT_SPI_BUS_ADDRESS", std::nullopt}}));
  if (run.status == 77) GTEST_SKIP() << run.err;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const Heard heard = parse(run.out);
  ASSERT_EQ(heard.secrets.size(), 2u) << run.out;

  // No secret reaches the bus: typed, deleted, pasted, shown and hidden again. Text changes of a
  // hidden field carry mask characters only; nothing anywhere carries four characters in a row
  // of a secret's own part, nor the webhook's path; asked, a hidden field gives no text and no
  // selected text.
  // (The webhook's own part is its token: the rest of it is words found elsewhere too.)
  const std::string own[] = {heard.secrets[0], "Hk4Rm8Tp"};
  for (const auto& [step, lines] : heard.events) {
    for (const std::string& line : lines) {
      SCOPED_TRACE(step + ": " + line);
      if (line.rfind("object:text-changed", 0) == 0 && field(line, 1) == "password text") {
        for (const std::string& secret : heard.secrets) {
          EXPECT_EQ(field(line, 5).find_first_of(secret), std::string::npos);
        }
      }
      for (const std::string& secret : own) {
        for (std::size_t i = 0; i + 4 <= secret.size(); ++i) {
          EXPECT_EQ(line.find(secret.substr(i, 4)), std::string::npos);
        }
      }
      EXPECT_EQ(line.find("plugin_settings"), std::string::npos);
    }
  }
  std::size_t asked = 0;
  for (const auto& [step, lines] : heard.properties) {
    for (const std::string& line : lines) {
      SCOPED_TRACE(step + ": " + line);
      ++asked;
      const std::string what = field(line, 1);
      if (what == "text" || what == "selection") {
        EXPECT_EQ(field(line, 2), "");
      }
      for (const std::string& secret : own) {
        EXPECT_EQ(line.find(secret.substr(0, 4)), std::string::npos);
      }
    }
  }
  EXPECT_GE(asked, 12u);
  // Typing was heard, as masks: one per character.
  EXPECT_TRUE(has(heard.events.at("key: type it"), "object:text-changed:insert | password text | Delivery key | 0 | 1 | \u25cf"))
      << run.out;
  EXPECT_TRUE(has(heard.events.at("key: select all, delete and paste it"),
                  "object:text-changed:insert | password text | Delivery key | 0 | 8 | \u25cf\u25cf\u25cf\u25cf"));

  // The eye: a check box that changes state, and what it did, said.
  for (const auto& [label, eye, said] : {std::tuple{"key", "Show key", "Key"}, std::tuple{"webhook", "Show address", "Address"}}) {
    SCOPED_TRACE(label);
    const auto& shown = heard.events.at(std::string(label) + ": type it again, show it and copy it");
    EXPECT_TRUE(has(shown, std::string("object:state-changed:checked | check box | ") + eye + " | 1"));
    EXPECT_EQ(count(shown, std::string("object:state-changed:showing | notification | ") + said + " shown | 1"), 1);
    const auto& hidden = heard.events.at(std::string(label) + ": hide it");
    EXPECT_TRUE(has(hidden, std::string("object:state-changed:checked | check box | ") + eye + " | 0"));
    EXPECT_EQ(count(hidden, std::string("object:state-changed:showing | notification | ") + said + " hidden | 1"), 1);
  }

  // Each list says its choice when it gets the focus and when it changes.
  const struct {
    std::string list, focused, next;
  } lists[] = {{"Printer", "Choose a printer", "Brother HL-L2350DW"},
               {"Pages", "Up to 3 pages", "Up to 4 pages"},
               {"Display", "TRMNL OG \u00b7 800 \u00d7 480", "TRMNL X \u00b7 1872 \u00d7 1404"}};
  for (const auto& l : lists) {
    SCOPED_TRACE(l.list);
    EXPECT_TRUE(has(heard.events.at("list " + l.list + ": Tab to it"), "focus: | combo box | " + l.focused));
    EXPECT_TRUE(has(heard.events.at("list " + l.list + ": Down"), "object:property-change:accessible-name | combo box | " + l.next));
    EXPECT_TRUE(has(heard.events.at("list " + l.list + ": Up"), "object:property-change:accessible-name | combo box | " + l.focused));
  }

  // Toggles: the switch is checked; Advanced says it opened and closed.
  EXPECT_TRUE(has(heard.events.at("switch Deliver new issues automatically: focus it and press Space"),
                  "object:state-changed:checked | check box | Deliver new issues automatically | 1"));
  EXPECT_EQ(count(heard.events.at("Advanced: focus it and press Space"),
                  "object:state-changed:showing | notification | Advanced, expanded | 1"),
            1);
  const auto& again = heard.events.at("Advanced: press Space again, and once more");
  EXPECT_EQ(count(again, "object:state-changed:showing | notification | Advanced, collapsed | 1"), 1);
  EXPECT_EQ(count(again, "object:state-changed:showing | notification | Advanced, expanded | 1"), 1);

  // The window opens as a frame and says its state once: the connection and the status.
  const auto& opening = heard.events.at("the settings window opens");
  EXPECT_EQ(count(opening, "object:state-changed:showing | notification | Not connected yet | 1"), 1) << run.out;
  EXPECT_EQ(count(opening, "object:state-changed:showing | notification | Preview only \u00b7 no network, printing or uploads | 1"),
            1);

  // Deliveries: a frame; its table has column headers, its row one name per cell; the chosen
  // row is focused as the window opens.
  EXPECT_EQ(heard.windows, (std::vector<std::string>{"frame | Quillo", "frame | Deliveries"}));
  ASSERT_EQ(heard.table.size(), 3u) << run.out;
  EXPECT_EQ(heard.table[1], "headers | Issue | Printed | Printer and job | Display");
  EXPECT_EQ(field(heard.table[2], 0), "row 1");
  EXPECT_EQ(field(heard.table[2], 1), "2026-12-15-morning");
  EXPECT_EQ(field(heard.table[2], 2), "not printed");
  EXPECT_EQ(field(heard.table[2], 3), "none");
  EXPECT_TRUE(has(heard.events.at("Deliveries\u2026: press it"), "focus: | table cell | 2026-12-15-morning"));
}

}  // namespace
}  // namespace quillo
