// The cost of the delivery history at rest: a tray menu rebuild, and one reading of the
// history on its worker thread, with ten receipts in printed/ and with ten years of them
// (3,650), and a reading with ten and with 3,650 of a display's upload records beside the
// receipts. Each file is written just after the time it records, as the companion writes them.
//
//   history_menu [ROUNDS]      menu rebuilds per side (default 500)
//
// Prints one report line per side and two rows for bench/run (name, wall ms, anchor, anchor
// wall ms, CPU ms, anchor CPU ms, statistic): the menu rebuild with 3,650 receipts against the
// same with ten, the reading likewise, and the reading with upload records. Run with
// QT_QPA_PLATFORM=offscreen.

#include "app/tests/app_test_support.hpp"
#include "deliveries.hpp"
#include "history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using namespace quillo;

double thread_cpu_ms() {
  timespec t {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double process_cpu_ms() {
  timespec t {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

struct Cost {
  double menu_wall = 0, menu_cpu = 0, read_wall = 0, read_cpu = 0;
};

void write_dated(const std::string& path, const std::string& text, long long at) {
  test::write_file(path, text);
  const timespec times[2] = {{static_cast<time_t>(at), 0}, {static_cast<time_t>(at), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// `uploads`: as many issues (the latest) also shown on a display, half an hour after printing.
Cost measure(int receipts, int rounds, int uploads = 0) {
  test::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const std::string printed = home / ".config/quillo/printed";
  std::filesystem::create_directories(printed);
  const std::string uploaded = home / ".config/quillo/displays/aaaa/uploaded";
  if (uploads > 0) std::filesystem::create_directories(uploaded);
  constexpr long long day = 86400, base = 1450000000;
  for (int i = 0; i < receipts; ++i) {
    const std::string issue = "D" + std::to_string(i);
    const std::string path = printed + "/" + issue + ".json";
    const long long at = base + (3650 - receipts + i) * day;
    write_dated(path, "{\n  \"issue\": \"" + issue + "\",\n  \"printedAt\": " + std::to_string(at) +
                          ",\n  \"printer\": \"Office_Laser\",\n  \"receipt\": \"request id is Office_Laser-" +
                          std::to_string(i) + " (1 file(s))\"\n}",
                at + 30);
    if (i >= receipts - uploads)
      write_dated(uploaded + "/" + issue + ".json",
                  "{\"digest\":\"d\",\"issue\":\"" + issue + "\",\"uploadedAt\":" + std::to_string(at + 1800) + "}",
                  at + 1830);
  }
  auto desktop = std::make_shared<test::RecordingDesktop>();
  auto delegate = test::make_delegate(home / "settings.ini", desktop);
  delegate->defaults->setValue("printer", "Office_Laser");
  delegate->defaults->setValue("destination", "printer");
  test::wait_for_history(*delegate);
  if (!delegate->printAgainIssue()) std::fprintf(stderr, "history_menu: nothing to print again with %d receipts\n", receipts);

  Cost cost;
  for (int i = 0; i < 20; ++i) delegate->refreshMenu();  // warm-up
  double cpu0 = thread_cpu_ms();
  auto wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) delegate->refreshMenu();
  cost.menu_wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count() / rounds;
  cost.menu_cpu = (thread_cpu_ms() - cpu0) / rounds;
  test::process_events();

  const QString state = deliveries::stateFolder(QString::fromStdString(home.path()));
  constexpr int readings = 20;
  history::read(state);  // warm-up
  cpu0 = process_cpu_ms();
  wall0 = std::chrono::steady_clock::now();
  for (int i = 0; i < readings; ++i) history::read(state);
  cost.read_wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count() / readings;
  cost.read_cpu = (process_cpu_ms() - cpu0) / readings;
  test::wait_for_run(*delegate);
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 500;
  if (rounds < 1) {
    std::fprintf(stderr, "history_menu: ROUNDS must be 1 or more\n");
    return 2;
  }
  quillo::test::qt_app();
  const Cost ten = measure(10, rounds);
  const Cost years = measure(3650, rounds);
  const Cost ten_shown = measure(10, rounds, 10);
  const Cost years_shown = measure(3650, rounds, 3650);
  for (const auto& [name, c] : {std::pair{"10 receipts", ten}, std::pair{"3650 receipts", years},
                                std::pair{"10 receipts, 10 uploads", ten_shown},
                                std::pair{"3650 receipts, 3650 uploads", years_shown}}) {
    std::fprintf(stderr, "history_menu: %-27s menu rebuild %.3f ms wall, %.3f ms CPU; reading %.2f ms wall, %.2f ms CPU\n",
                 name, c.menu_wall, c.menu_cpu, c.read_wall, c.read_cpu);
  }
  std::printf("row\thistory, menu rebuild, 3,650 receipts\t%.3f\tsame with ten receipts\t%.3f\t%.3f\t%.3f\tmean\n",
              years.menu_wall, ten.menu_wall, years.menu_cpu, ten.menu_cpu);
  std::printf("row\thistory, reading (worker thread), 3,650 receipts\t%.3f\tsame with ten receipts\t%.3f\t%.3f\t%.3f\tmean\n",
              years.read_wall, ten.read_wall, years.read_cpu, ten.read_cpu);
  std::printf("row\thistory, reading (worker thread), 3,650 receipts and 3,650 upload records\t%.3f\t"
              "same with ten of each\t%.3f\t%.3f\t%.3f\tmean\n",
              years_shown.read_wall, ten_shown.read_wall, years_shown.read_cpu, ten_shown.read_cpu);
  return 0;
}
