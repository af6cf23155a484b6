// A delivery day in fast-forward: the five-minute check run 288 times against the HTTPS
// stand-in and a private cupsd, automatic delivery on, destination both. Yesterday's issue is
// delivered before the day starts; a new issue appears at one random check. Each check runs
// what the tray app runs: `download`, then `print` bound to the downloaded issue and digest,
// then `sync` of the issue's frame (the app's rendering is left out: the frames are made
// beforehand, outside the state directory).
//
// The day runs twice: against a service that sends validators with the PDF, and against the
// same service with validators switched off (every check fetches the whole PDF, as before).
//
//   day [CHECKS [SEED [PDF_BYTES]]]      defaults 288, random, 5000000
//
// Figures: PDF bytes the service sent; bytes written to the state directory (the size of
// every file that a companion run created or replaced, found by inode and modification time
// before and after each run; a new name for a file that was already there, a hard link, writes
// no bytes); the bytes the companion put into files at all, temporary ones included (the
// kernel's block-output count of the run, in 512-byte units, pages of 4 KiB); CPU (user + system) of the companion and its children (curl,
// lp). The anchor for one unchanged check, and for one unchanged delivery cycle, is two bare
// curl manifest requests. The last line
// on standard output is "goals met" or "goals missed"; the exit status follows it.

#include "common/sha256.hpp"
#include "tests/support/cupsd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"
#include "tests/support/stand_in.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace quillo;

constexpr const char* kKey = "day-key_1";
constexpr const char* kWebhook = "https://trmnl.com/api/custom_plugins/day";
constexpr unsigned kPages = 4;

// Bytes written to files by reaped children (page-cache pages they dirtied).
std::uint64_t block_bytes_of_children() {
  rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<std::uint64_t>(u.ru_oublock) * 512;
}

double cpu_ms_of_children() {
  rusage u {};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct FileState {
  ino_t inode;
  std::int64_t mtime_ns;
  std::uint64_t size;
};

std::map<std::string, FileState> files_under(const std::string& dir) {
  std::map<std::string, FileState> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (!e.is_regular_file() || ::stat(e.path().c_str(), &st) != 0) continue;
    out[e.path().string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                              static_cast<std::uint64_t>(st.st_size)};
  }
  return out;
}

// Bytes of the files that are new or replaced in `after`, by name. A file (inode) that was
// already there under another name, unchanged, counts nothing; one written under two names
// counts once.
std::map<std::string, std::uint64_t> written(const std::map<std::string, FileState>& before,
                                             const std::map<std::string, FileState>& after) {
  std::set<std::pair<ino_t, std::int64_t>> seen;
  for (const auto& [path, was] : before) seen.insert({was.inode, was.mtime_ns});
  std::map<std::string, std::uint64_t> out;
  for (const auto& [path, now] : after) {
    if (seen.insert({now.inode, now.mtime_ns}).second) out[path] = now.size;
  }
  return out;
}

std::string frame_for(const std::string& issue) {
  return test::insert_chunk_before_iend(test::frame_png(800, 480), "tEXt", std::string("Issue") + '\0' + issue);
}

struct Day {
  std::uint64_t pdf_bytes = 0;
  std::uint64_t pdf_transfers = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t block_bytes = 0;  // everything the companion wrote to files, temporary ones included
  std::map<std::string, std::uint64_t> disk_by_file;     // file name (not path) -> bytes written
  std::map<std::string, std::uint64_t> disk_by_command;  // download, print, sync -> bytes written
  double cpu_ms = 0;
  double unchanged_check_cpu_ms = 0;  // download runs of the checks without a new issue, summed
  double unchanged_cycle_cpu_ms = 0;  // download + print + sync of those checks, summed
  double unchanged_check_wall_ms = 0;
  double unchanged_cycle_wall_ms = 0;
  std::size_t unchanged = 0;
  std::size_t jobs = 0, uploads = 0;
  std::uint64_t record_bytes = 0;  // non-PDF files written at the new issue's check, once each
  std::vector<std::string> failures;
  double seconds = 0;
};

class Runner {
 public:
  Runner(test::StandIn& service, test::Cupsd& cups, const std::string& scratch, std::size_t pdf_bytes)
      : service_(service), cups_(cups), scratch_(scratch), pdf_bytes_(pdf_bytes) {}

  void serve(const std::string& issue, bool validators) const {
    json pdf = test::sample_answer(issue, kPages, pdf_bytes_);
    service_.program({{"manifest", json::array({test::manifest_answer(issue, kPages)})},
                      {"pdf", json::array({pdf})},
                      {"webhook", json::array({{{"status", 200}}})},
                      {"validators", validators}});
  }

  // Runs one companion command in `home`, adding its CPU and disk writes to `day`.
  test::ProcessResult run(Day& day, const test::TempDir& home, std::vector<std::string> args, double& cpu,
                          double& wall) const {
    args.insert(args.begin(), test::quillo_print_bin);
    test::ProcessOptions o = test::service_options(home.path(), service_, kKey, cups_);
    o.env["QUILLO_EINK_WEBHOOK"] = kWebhook;
    test::curlrc_only(o);
    const std::string state = home / ".config/quillo";
    const auto before = files_under(state);
    const double cpu0 = cpu_ms_of_children();
    const std::uint64_t blocks0 = block_bytes_of_children();
    const auto wall0 = std::chrono::steady_clock::now();
    auto r = test::run_process(args, o);
    wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    cpu = cpu_ms_of_children() - cpu0;
    day.block_bytes += block_bytes_of_children() - blocks0;
    day.cpu_ms += cpu;
    for (const auto& [path, bytes] : written(before, files_under(state))) {
      day.disk_bytes += bytes;
      day.disk_by_file[fs::path(path).filename().string()] += bytes;
      day.disk_by_command[args[1]] += bytes;
    }
    if (r.status != 0) day.failures.push_back(args[1] + ": " + r.err);
    return r;
  }

  struct Cost {
    double download_cpu = 0, download_wall = 0, cycle_cpu = 0, cycle_wall = 0;
  };

  // One check of the tray app with delivery on and destination both.
  Cost check(Day& day, const test::TempDir& home) const {
    Cost cost;
    double cpu = 0, wall = 0;
    auto r = run(day, home, {"download", "--max-pages", "3"}, cost.download_cpu, cost.download_wall);
    cost.cycle_cpu = cost.download_cpu;
    cost.cycle_wall = cost.download_wall;
    const json record = json::parse(r.out, nullptr, false);
    if (!record.is_object() || record.value("state", "") != "ready") return cost;
    const std::string issue = record["issue"];
    const std::string digest = sha256_hex(test::read_file(record["pdf"]));
    run(day, home, {"print", "--printer", "Office_Laser", "--max-pages", "3", "--expected-issue", issue,
                    "--expected-sha256", digest},
        cpu, wall);
    cost.cycle_cpu += cpu;
    cost.cycle_wall += wall;
    run(day, home, {"sync", "--image", scratch_ + "/" + issue + ".png", "--issue", issue, "--width", "800",
                    "--height", "480"},
        cpu, wall);
    cost.cycle_cpu += cpu;
    cost.cycle_wall += wall;
    return cost;
  }

  Day day(std::size_t checks, std::size_t new_at, bool validators) const {
    test::TempDir home;
    service_.write_curlrc(home.path());
    Day day;
    // Yesterday: delivered before the day starts, and its display upload an hour old.
    serve("day-0", validators);
    Day setup;
    check(setup, home);
    for (const auto& e : fs::recursive_directory_iterator(home / ".config/quillo/displays")) {
      const std::string name = e.path().filename().string();
      if (name != "last-synced.json" && name != "last-attempt.json") continue;
      json receipt = json::parse(test::read_file(e.path()));
      for (const char* key : {"uploadedAt", "attemptedAt"}) {
        if (receipt.contains(key)) receipt[key] = receipt[key].get<std::int64_t>() - 3600;
      }
      test::write_file(e.path(), receipt.dump(2));
    }
    if (!setup.failures.empty()) day.failures = setup.failures;

    const json served0 = service_.pdf_served();
    const std::size_t jobs0 = cups_.accepted_jobs();
    const std::size_t uploads0 = service_.requests("webhook").size();
    const auto started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < checks; ++i) {
      if (i == new_at) {
        serve("day-1", validators);
        const auto disk_before = day.disk_by_file;
        check(day, home);
        for (const auto& [name, bytes] : day.disk_by_file) {
          const auto was = disk_before.find(name);
          const std::uint64_t added = bytes - (was == disk_before.end() ? 0 : was->second);
          if (!name.ends_with(".pdf") && added > 0) day.record_bytes += added;
        }
        continue;
      }
      const Cost cost = check(day, home);
      day.unchanged_check_cpu_ms += cost.download_cpu;
      day.unchanged_cycle_cpu_ms += cost.cycle_cpu;
      day.unchanged_check_wall_ms += cost.download_wall;
      day.unchanged_cycle_wall_ms += cost.cycle_wall;
      ++day.unchanged;
    }
    day.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const json served = service_.pdf_served();
    day.pdf_bytes = served["bytes"].get<std::uint64_t>() - served0["bytes"].get<std::uint64_t>();
    day.pdf_transfers = served["transfers"].get<std::uint64_t>() - served0["transfers"].get<std::uint64_t>();
    day.jobs = cups_.accepted_jobs() - jobs0;
    day.uploads = service_.requests("webhook").size() - uploads0;
    return day;
  }

  // Mean CPU and wall time of two bare curl manifest requests, as the companion makes them.
  std::pair<double, double> two_manifest_requests_ms(std::size_t rounds) const {
    test::TempDir home;
    service_.write_curlrc(home.path());
    test::ProcessOptions o;
    o.env["HOME"] = home.path();
    o.env["CURL_CA_BUNDLE"] = std::nullopt;
    o.env["CURL_HOME"] = std::nullopt;
    o.input = std::string("header = \"Authorization: Bearer ") + kKey + "\"\n";
    const std::vector<std::string> argv = {"/usr/bin/curl", "--fail-with-body", "--silent", "--show-error",
                                           "--max-time", "45", "--config", "-",
                                           service_.origin() + "/api/print/latest"};
    test::run_process(argv, o);  // warm-up
    const double cpu0 = cpu_ms_of_children();
    const auto wall0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < 2 * rounds; ++i) test::run_process(argv, o);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    return {(cpu_ms_of_children() - cpu0) / static_cast<double>(rounds), wall / static_cast<double>(rounds)};
  }

 private:
  test::StandIn& service_;
  test::Cupsd& cups_;
  std::string scratch_;
  std::size_t pdf_bytes_;
};

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t checks = argc > 1 ? std::stoul(argv[1]) : 288;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::stoul(argv[2])) : std::random_device{}();
  const std::size_t pdf_target = argc > 3 ? std::stoul(argv[3]) : 5000000;
  if (checks < 2) {
    std::cerr << "day: CHECKS must be 2 or more\n";
    return 2;
  }
  if (!test::Cupsd::available()) {
    std::cerr << "day: " << test::Cupsd::skip_reason() << "\n";
    return 2;
  }
  std::mt19937 random(seed);
  const std::size_t new_at = std::uniform_int_distribution<std::size_t>(0, checks - 1)(random);

  test::Cupsd cups;
  test::StandIn service{std::string(kKey)};
  test::TempDir scratch;
  for (const char* issue : {"day-0", "day-1"}) test::write_file(scratch / (std::string(issue) + ".png"), frame_for(issue));
  Runner runner(service, cups, scratch.path(), pdf_target);

  std::fprintf(stderr, "day: %zu checks, new issue at check %zu (seed %u), PDF of about %zu bytes\n", checks, new_at,
               seed, pdf_target);
  std::fprintf(stderr, "day: with validators...\n");
  const Day ours = runner.day(checks, new_at, true);
  std::fprintf(stderr, "day: without validators...\n");
  const Day today = runner.day(checks, new_at, false);
  const auto [anchor_ms, anchor_wall_ms] = runner.two_manifest_requests_ms(20);

  // The new issue's PDF as served.
  service.program({{"pdf", json::array({test::sample_answer("day-1", kPages, pdf_target)})}, {"validators", false}});
  test::TempDir probe;
  test::ProcessOptions o;
  o.env["CURL_CA_BUNDLE"] = service.ca_path();
  o.input = std::string("header = \"Authorization: Bearer ") + kKey + "\"\n";
  const std::uint64_t pdf_size =
      test::run_process({"/usr/bin/curl", "--silent", "--config", "-", service.origin() + "/api/print/latest/pdf"}, o)
          .out.size();

  const double floor_pdf = static_cast<double>(pdf_size);
  const double floor_disk = static_cast<double>(pdf_size + ours.record_bytes);
  const double per_check_ours = ours.unchanged ? ours.unchanged_check_cpu_ms / ours.unchanged : 0;
  const double per_check_today = today.unchanged ? today.unchanged_check_cpu_ms / today.unchanged : 0;
  const double per_cycle_ours = ours.unchanged ? ours.unchanged_cycle_cpu_ms / ours.unchanged : 0;
  const double per_cycle_today = today.unchanged ? today.unchanged_cycle_cpu_ms / today.unchanged : 0;

  std::printf("day: %zu checks, new issue at check %zu (seed %u); issue PDF %llu bytes, %u pages; "
              "%.1f s with validators, %.1f s without; load average %s",
              checks, new_at, seed, static_cast<unsigned long long>(pdf_size), kPages, ours.seconds, today.seconds,
              test::read_file("/proc/loadavg").c_str());
  std::printf("floor: PDF bytes = one PDF; disk = one PDF + its records (%llu bytes of non-PDF files written "
              "at the new issue's check)\n\n",
              static_cast<unsigned long long>(ours.record_bytes));
  std::printf("%-36s %14s %14s %14s %9s %9s\n", "", "validators", "no validators", "floor/anchor", "v/floor",
              "v/none");
  auto row = [](const char* name, double v, double none, double base) {
    std::printf("%-36s %14.1f %14.1f %14.1f %9.3f %9.3f\n", name, v, none, base, ratio(v, base), ratio(v, none));
  };
  row("PDF bytes received", static_cast<double>(ours.pdf_bytes), static_cast<double>(today.pdf_bytes), floor_pdf);
  row("bytes written to the state dir", static_cast<double>(ours.disk_bytes), static_cast<double>(today.disk_bytes),
      floor_disk);
  row("bytes put into files (blocks)", static_cast<double>(ours.block_bytes), static_cast<double>(today.block_bytes),
      floor_disk);
  row("companion CPU ms, whole day", ours.cpu_ms, today.cpu_ms, 0);
  row("CPU ms per unchanged check", per_check_ours, per_check_today, anchor_ms);
  row("CPU ms per unchanged delivery cycle", per_cycle_ours, per_cycle_today, anchor_ms);
  std::printf("(anchor: two bare curl manifest requests, %.1f CPU ms; a check is `download`, a delivery cycle "
              "adds `print` and `sync`)\n",
              anchor_ms);
  std::printf("PDF transfers: %llu with validators, %llu without; print jobs %zu / %zu; uploads %zu / %zu\n",
              static_cast<unsigned long long>(ours.pdf_transfers), static_cast<unsigned long long>(today.pdf_transfers),
              ours.jobs, today.jobs, ours.uploads, today.uploads);
  std::printf("written with validators, by file:");
  for (const auto& [name, bytes] : ours.disk_by_file) std::printf(" %s %llu;", name.c_str(), static_cast<unsigned long long>(bytes));
  std::printf("\nwritten by command, with validators / without:");
  for (const char* command : {"download", "print", "sync"}) {
    auto of = [command](const Day& d) {
      auto it = d.disk_by_command.find(command);
      return static_cast<unsigned long long>(it == d.disk_by_command.end() ? 0 : it->second);
    };
    std::printf(" %s %llu / %llu;", command, of(ours), of(today));
  }
  std::printf("\n");
  for (const auto* d : {&ours, &today}) {
    for (const auto& f : d->failures) std::printf("failure: %s", f.c_str());
  }

  const bool pdf_goal = ours.pdf_bytes <= pdf_size;
  const bool disk_goal = ours.disk_bytes <= 1.1 * floor_disk;
  const bool cpu_goal = per_check_ours <= 1.5 * anchor_ms;
  const bool cycle_goal = per_cycle_ours <= 2.0 * anchor_ms;
  const bool delivered = ours.jobs == 1 && ours.uploads == 1 && today.jobs == 1 && today.uploads == 1 &&
                         ours.failures.empty() && today.failures.empty();
  std::printf("goals: PDF bytes <= 1.0 x floor: %s (%.3f); disk <= 1.1 x floor: %s (%.3f); "
              "CPU per unchanged check <= 1.5 x anchor: %s (%.3f); CPU per unchanged delivery cycle <= 2.0 x anchor: "
              "%s (%.3f); one job and one upload each day: %s\n",
              pdf_goal ? "met" : "MISSED", ratio(ours.pdf_bytes, floor_pdf), disk_goal ? "met" : "MISSED",
              ratio(ours.disk_bytes, floor_disk), cpu_goal ? "met" : "MISSED", ratio(per_check_ours, anchor_ms),
              cycle_goal ? "met" : "MISSED", ratio(per_cycle_ours, anchor_ms), delivered ? "yes" : "NO");
  // Rows for bench/run: name, wall ms, anchor, anchor wall ms, CPU ms, anchor CPU ms, statistic.
  const double n = ours.unchanged ? static_cast<double>(ours.unchanged) : 1;
  std::printf("row\tday, unchanged check (download)\t%.1f\ttwo bare curl manifest requests\t%.1f\t%.1f\t%.1f\tmean\n",
              ours.unchanged_check_wall_ms / n, anchor_wall_ms, per_check_ours, anchor_ms);
  std::printf("row\tday, unchanged delivery cycle\t%.1f\ttwo bare curl manifest requests\t%.1f\t%.1f\t%.1f\tmean\n",
              ours.unchanged_cycle_wall_ms / n, anchor_wall_ms, per_cycle_ours, anchor_ms);
  std::printf("row\tday, unchanged check (download)\t%.1f\tsame without validators\t%.1f\t%.1f\t%.1f\tmean\n",
              ours.unchanged_check_wall_ms / n, today.unchanged_check_wall_ms / std::max<double>(1, today.unchanged),
              per_check_ours, per_check_today);
  const bool met = pdf_goal && disk_goal && cpu_goal && cycle_goal && delivered;
  std::printf("%s\n", met ? "goals met" : "goals missed");
  return met ? 0 : 1;
}
