// Soak: many `check`, `print` and `sync` runs of the real quillo-print against the HTTPS
// stand-in and a private cupsd, from several concurrent loops, with a new issue every few
// runs. Reports duplicate deliveries (CUPS jobs per issue, uploads per issue and frame),
// outcomes by message and the peak memory of quillo-print (from /usr/bin/time -v).
//
//   soak [RUNS [LOOPS [RUNS_PER_ISSUE]]]      defaults 1000 4 50
//
// Exit status 0 when there was no duplicate, 1 otherwise, 2 on a setup fault.

#include "common/sha256.hpp"
#include "tests/support/cupsd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"
#include "tests/support/stand_in.hpp"
#include "tools/sample_issue.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using namespace quillo;
using Clock = std::chrono::steady_clock;

// Key that the service object is built with and that service_options passes on to every
// quillo-print run.
constexpr const char* kKey = "soak-key_1";
constexpr const char* kTime = "/usr/bin/time";

// Zero-padded to three digits, so issue 7 becomes "soak-007": the same shape that kind_of's
// "soak-\d{3}" pattern folds into {issue}.
std::string issue_name(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "soak-%03zu", n);
  return buf;
}

// A frame of its own for every issue: the same picture with the issue in a text chunk.
std::string frame_for(const std::string& issue) {
  // The text chunk makes each issue's PNG bytes differ, so each frame has its own digest key in
  // issue_of_frame.
  return test::insert_chunk_before_iend(test::frame_png(800, 480), "tEXt", std::string("Issue") + '\0' + issue);
}

// Two pages, the same count that serve passes to manifest_answer and sample_answer.
std::string sample_pdf(const std::string& issue) {
  tools::SampleIssue s;
  s.issue = issue;
  s.pages = 2;
  return tools::sample_issue_pdf(s);
}

// One run's record. status stays -1 and max_rss_kb stays 0 unless the run fills them in.
struct Outcome {
  std::string command;
  std::string issue;
  int status = -1;
  std::string kind;  // what happened, with the issue replaced by {issue}
  long max_rss_kb = 0;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  // The next search starts after the inserted text, so a `to` that contains `from` is never
  // matched again. Replacing "a" with "aa" in "a" gives "aa" and stops.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// One line that names the outcome: the error line, or the last line of the output.
std::string kind_of(const test::ProcessResult& r, const std::string& home) {
  // A success is named by stdout and a failure by stderr. Trailing newlines are stripped first, so
  // the last line is never an empty one.
  std::string text = r.status == 0 ? r.out : r.err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (r.status == 0) {
    const auto nl = text.rfind('\n');
    if (nl != std::string::npos) text = text.substr(nl + 1);
  } else {
    text = text.substr(0, text.find('\n'));
  }
  // Run-specific parts (home path, issue, printer instance, milliseconds) are folded into
  // placeholders, so equal outcomes collapse into one key of by_command.
  text = replace_all(text, home, "{home}");
  text = std::regex_replace(text, std::regex("soak-\\d{3}"), "{issue}");
  text = std::regex_replace(text, std::regex("Office_Laser-\\d+"), "Office_Laser-{n}");
  text = std::regex_replace(text, std::regex("after \\d+ milliseconds"), "after {n} milliseconds");
  // Long messages are cut to exactly 160 characters: 157 plus "...".
  if (text.size() > 160) text = text.substr(0, 157) + "...";
  return (r.status == 0 ? "ok: " : "failed: ") + text;
}

// Reads the "-v" report of /usr/bin/time. A report without that line gives 0.
long max_rss_kb(const std::string& time_report) {
  static const std::regex line("Maximum resident set size \\(kbytes\\): (\\d+)");
  std::smatch m;
  if (std::regex_search(time_report, m, line)) return std::stol(m[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t runs = argc > 1 ? std::stoul(argv[1]) : 1000;
  const std::size_t loops = argc > 2 ? std::stoul(argv[2]) : 4;
  const std::size_t per_issue = argc > 3 ? std::stoul(argv[3]) : 50;
  // Both checks return 2 before any service or cupsd is started.
  if (!test::Cupsd::available()) {
    std::cerr << "soak: " << test::Cupsd::skip_reason() << "\n";
    return 2;
  }
  if (::access(kTime, X_OK) != 0) {
    std::cerr << "soak: " << kTime << " is missing (Debian package time)\n";
    return 2;
  }

  test::Cupsd cups;
  test::StandIn service{std::string(kKey)};
  test::TempDir home;
  test::TempDir scratch;
  service.write_curlrc(home.path());
  // The webhook's host matches constants::display_vendor_domain.
  const std::string webhook = "https://trmnl.com/api/custom_plugins/soak";

  // Issue n: its PDF digest and its frame, by digest, to map jobs and uploads back to issues.
  const std::size_t issues = (runs + per_issue - 1) / per_issue;
  std::map<std::string, std::string> issue_of_pdf, issue_of_frame;
  for (std::size_t n = 0; n < issues; ++n) {
    const std::string issue = issue_name(n);
    // A spooled job is traced back to an issue only if its bytes equal sample_pdf(issue). Any
    // other bytes are counted as unknown.
    issue_of_pdf[sha256_hex(sample_pdf(issue))] = issue;
    const std::string frame = frame_for(issue);
    issue_of_frame[sha256_hex(frame)] = issue;
    // sync runs read the issue's frame from this file.
    test::write_file(scratch / (issue + ".png"), frame);
  }

  std::mutex serving;
  std::atomic<std::size_t> current{0};
  // Reprograms the service's manifest, PDF and webhook answers for issue n, then publishes n.
  // current is atomic because the loops read it without taking `serving`.
  auto serve = [&](std::size_t n) {
    const std::string issue = issue_name(n);
    service.program({{"manifest", json::array({test::manifest_answer(issue, 2)})},
                     {"pdf", json::array({test::sample_answer(issue, 2)})},
                     {"webhook", json::array({{{"status", 200}}})}});
    current = n;
  };
  serve(0);

  test::ProcessOptions options = test::service_options(home.path(), service, kKey, cups);
  options.env["QUILLO_EINK_WEBHOOK"] = webhook;
  test::curlrc_only(options);

  // Each increment hands out one run index, so no two loops ever run the same index.
  std::atomic<std::size_t> next{0};
  std::mutex results_mutex;
  std::vector<Outcome> results;
  const auto started = Clock::now();
  auto loop = [&](std::size_t id) {
    const std::string report = scratch / ("time-" + std::to_string(id) + ".txt");
    for (;;) {
      const std::size_t i = next++;
      if (i >= runs) return;
      // The loop that draws a multiple of per_issue switches the issue. With 50 per issue, run 50
      // serves issue 1 and run 100 serves issue 2.
      if (i > 0 && i % per_issue == 0) {
        std::lock_guard lock(serving);
        serve(i / per_issue);
      }
      Outcome o;
      // The issue in force when this run starts. Another loop may switch it while this run is
      // going.
      o.issue = issue_name(current);
      // Each loop has its own report file and runs one process at a time. Its report therefore
      // holds only its own run when it is read back.
      std::vector<std::string> args = {kTime, "-v", "-o", report, test::quillo_print_bin};
      // Run indices cycle check, print, sync. Index 0 is check, 1 is print, 2 is sync.
      switch (i % 3) {
        case 0:
          o.command = "check";
          args.push_back("check");
          break;
        case 1:
          o.command = "print";
          args.insert(args.end(), {"print", "--printer", "Office_Laser"});
          break;
        default:
          o.command = "sync";
          args.insert(args.end(), {"sync", "--image", scratch / (o.issue + ".png"), "--issue", o.issue, "--width",
                                   "800", "--height", "480"});
          break;
      }
      auto r = test::run_process(args, options);
      const std::string timing = test::read_file(report);
      // time adds its own line to standard error when the command fails.
      if (auto at = r.err.find("Command exited with non-zero status"); at != std::string::npos) r.err.erase(at);
      o.status = r.status;
      o.kind = kind_of(r, home.path());
      o.max_rss_kb = max_rss_kb(timing);
      // The lock covers only the append. The runs themselves go on in parallel.
      std::lock_guard lock(results_mutex);
      results.push_back(std::move(o));
    }
  };
  std::vector<std::thread> threads;
  // With zero loops no run happens and results stays empty. The rss.empty() tests below cover that
  // case.
  for (std::size_t id = 0; id < loops; ++id) threads.emplace_back(loop, id);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // Duplicates: CUPS jobs per issue (spooled copies, by digest) and uploads per issue and frame.
  std::map<std::string, int> jobs_per_issue, uploads_per_frame;
  int unknown_jobs = 0, unknown_uploads = 0;
  // cupsd's spooled copies are matched by digest against the issue PDFs.
  for (const auto& file : cups.spooled_files()) {
    auto it = issue_of_pdf.find(sha256_hex(test::read_file(file)));
    if (it == issue_of_pdf.end()) {
      ++unknown_jobs;
    } else {
      ++jobs_per_issue[it->second];
    }
  }
  // Uploads are matched by the body digest that the service recorded for each webhook request.
  for (const auto& request : service.requests("webhook")) {
    auto it = issue_of_frame.find(request.value("bodySha256", ""));
    if (it == issue_of_frame.end()) {
      ++unknown_uploads;
    } else {
      ++uploads_per_frame[it->second];
    }
  }
  int duplicate_jobs = 0, duplicate_uploads = 0;
  // Each issue beyond its first delivery adds one. An issue with 3 jobs adds 2.
  for (const auto& [issue, n] : jobs_per_issue) duplicate_jobs += n - 1;
  for (const auto& [issue, n] : uploads_per_frame) duplicate_uploads += n - 1;
  const std::size_t accepted = cups.accepted_jobs();

  // Counts per command and outcome kind, the peak RSS per command, and all RSS values for the
  // median.
  std::map<std::string, std::map<std::string, int>> by_command;
  std::map<std::string, long> peak_by_command;
  std::vector<long> rss;
  for (const auto& o : results) {
    ++by_command[o.command][o.kind];
    peak_by_command[o.command] = std::max(peak_by_command[o.command], o.max_rss_kb);
    rss.push_back(o.max_rss_kb);
  }
  // After sorting, rss[size/2] is the median. With 1000 runs that is index 500.
  std::sort(rss.begin(), rss.end());

  std::printf("soak: %zu runs (check/print/sync in turn) in %zu concurrent loops, a new issue every %zu runs "
              "(%zu issues), %.1f s\n\n",
              results.size(), loops, per_issue, issues, seconds);
  for (const auto& [command, kinds] : by_command) {
    int total = 0;
    for (const auto& [kind, n] : kinds) total += n;
    std::printf("%s: %d runs\n", command.c_str(), total);
    std::vector<std::pair<int, std::string>> sorted;
    // Negating the counts makes the ascending sort list the most frequent kinds first. Ties are
    // ordered by kind text.
    for (const auto& [kind, n] : kinds) sorted.emplace_back(-n, kind);
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [n, kind] : sorted) std::printf("  %5d  %s\n", -n, kind.c_str());
  }
  std::printf("\nCUPS jobs: %zu accepted, %zu spooled; %zu issues printed, duplicates %d, unknown %d\n", accepted,
              cups.spooled_files().size(), jobs_per_issue.size(), duplicate_jobs, unknown_jobs);
  std::printf("Uploads: %zu to the webhook; %zu issue frames uploaded, duplicates %d, unknown %d\n",
              service.requests("webhook").size(), uploads_per_frame.size(), duplicate_uploads, unknown_uploads);
  std::printf("Peak memory of quillo-print (max RSS): %ld kB overall, median run %ld kB",
              rss.empty() ? 0L : rss.back(), rss.empty() ? 0L : rss[rss.size() / 2]);
  for (const auto& [command, kb] : peak_by_command) std::printf("; %s %ld kB", command.c_str(), kb);
  std::printf("\n");
  // A run is clean only with no duplicates, no unaccounted files or uploads, and as many spooled
  // files as jobs cupsd accepted.
  const bool clean = duplicate_jobs == 0 && duplicate_uploads == 0 && unknown_jobs == 0 && unknown_uploads == 0 &&
                     accepted == cups.spooled_files().size();
  std::printf("%s\n", clean ? "No duplicate delivery." : "DUPLICATE OR UNACCOUNTED DELIVERY FOUND.");
  return clean ? 0 : 1;
}
