// Issue PDFs are parsed only by quillo-pdf-check, inside its sandbox. Small hostile files that
// cost a careless reader seconds and gigabytes (a catalog array of millions of zeros, a /Kids
// array naming one page millions of times, arrays nested deep, a cross-reference stream that
// inflates to a gigabyte) are refused by validate, download and print with a text of their
// own, never as a damaged file; a real issue still passes.
#include "common/sandbox/parse_sandbox.hpp"
#include "issue_pdf.hpp"
#include "tests/support/confinement.hpp"
#include "tests/support/cupsd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/pdf_builder.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"
#include "tests/support/stand_in.hpp"
#include "tools/sample_issue.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

namespace quillo {
namespace {

namespace fs = std::filesystem;

const std::string too_complex(pdf_too_complex_message);

struct Bomb {
  std::string name;
  std::string (*make)();
};

// The hostile files; each is refused for complexity, or by a structural bound before it.
const std::vector<Bomb> bombs = {
    {"catalog-array-5m", [] { return test::catalog_array_pdf(5'000'000); }},
    {"catalog-array-30m", [] { return test::catalog_array_pdf(30'000'000); }},
    {"kids-2m", [] { return test::repeated_kids_pdf(2'000'000, true); }},
    {"kids-10m", [] { return test::repeated_kids_pdf(10'000'000, true); }},
    {"nested-arrays-1m", [] { return test::nested_arrays_pdf(1'000'000); }},
    {"xref-1g", [] { return test::xref_bomb_pdf(std::size_t{1} << 30); }},
};

const std::set<std::string> refusals = {too_complex, "PDF page tree has more than 1000 nodes",
                                        "PDF objects are nested too deeply",
                                        "PDF cross-reference streams expand to more than 4 MB"};

std::string error_text(const test::ProcessResult& r) {
  std::string text = r.err;
  if (text.starts_with("Quillo: ")) text.erase(0, 8);
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

// The checks run side by side: each is bounded by its own CPU time, not by the others.
TEST(PdfSandbox, ValidateRefusesEveryBombWithinItsBoundsAndARealIssuePasses) {
  test::TempDir dir;
  std::vector<std::pair<std::string, test::Child>> runs;
  for (const Bomb& bomb : bombs) {
    const std::string path = dir / (bomb.name + ".pdf");
    test::write_file(path, bomb.make());
    EXPECT_LT(fs::file_size(path), std::uintmax_t{1} << 20) << bomb.name;
    runs.emplace_back(bomb.name, test::Child({test::quillo_print_bin, "validate", path}));
  }
  for (auto& [name, child] : runs) {
    SCOPED_TRACE(name);
    const auto r = child.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(refusals.contains(error_text(r))) << r.err;
  }
  tools::SampleIssue issue;
  issue.pages = 4;
  const std::string real = dir / "issue.pdf";
  test::write_file(real, tools::sample_issue_pdf(issue));
  const auto r = test::run_process({test::quillo_print_bin, "validate", real});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Valid: 4 portrait US Letter page(s); prints 3 with --max-pages 3.\n");
}

// The largest bombs through the service: download stores nothing, print submits nothing and
// leaves no marker, and both say why.
TEST(PdfSandbox, DownloadAndPrintRefuseABombAndKeepNothing) {
  QUILLO_REQUIRE_CUPSD();
  constexpr const char* key = "sandbox-key_1";
  test::Cupsd cups;
  test::StandIn service(key);
  test::TempDir download_home, print_home;
  for (const auto* home : {&download_home, &print_home}) service.write_curlrc(home->path());
  for (const std::string name : {"catalog-array-30m", "kids-10m"}) {
    SCOPED_TRACE(name);
    const std::string body = service.folder() + "/" + name + ".body";
    for (const Bomb& bomb : bombs) {
      if (bomb.name == name) test::write_file(body, bomb.make());
    }
    service.program({{"manifest", {test::manifest_answer("B1", 1)}}, {"pdf", {{{"bodyFile", body}}}}});
    test::Child download({test::quillo_print_bin, "download"},
                         test::service_options(download_home.path(), service, key, cups));
    test::Child print({test::quillo_print_bin, "print", "--printer", "Office_Laser"},
                      test::service_options(print_home.path(), service, key, cups));
    for (auto* run : {&download, &print}) {
      const auto r = run->wait();
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(refusals.contains(error_text(r))) << r.err;
    }
  }
  EXPECT_EQ(cups.accepted_jobs(), 0u);
  for (const auto* home : {&download_home, &print_home}) {
    const std::string state = *home / ".config/quillo";
    EXPECT_FALSE(fs::exists(state + "/pending-print.json"));
    for (const auto& e : fs::recursive_directory_iterator(state)) {
      EXPECT_NE(e.path().filename(), "B1.pdf") << e.path();
    }
  }
}

// What holds the checker while it parses, seen from outside: its seccomp filter, its
// address-space and CPU-time limits, and no environment. It is caught waiting for the end of
// its standard input, which it reads only once it is confined.
TEST(PdfSandbox, TheCheckerIsConfinedBeforeItReadsAByte) {
  const std::string checker = fs::path(test::quillo_print_bin).parent_path() / "quillo-pdf-check";
  test::TempDir dir;
  test::write_file(dir / "a.pdf", test::letter_pdf(1));
  test::expect_parse_bounds(test::observe_confinement({checker}, dir / "a.pdf"));
}

// The parent reads the checker's answer only when it ended normally: a checker that ended
// another way (here: not there at all) gives no page count.
TEST(PdfSandbox, AMissingCheckerIsNamed) {
  test::TempDir dir;
  fs::copy_file(test::quillo_print_bin, dir / "quillo-print");
  test::write_file(dir / "a.pdf", test::letter_pdf(1));
  const auto r = test::run_process({dir / "quillo-print", "validate", dir / "a.pdf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Quillo: Quillo's PDF checker could not be started: " + (dir / "quillo-pdf-check")))
      << r.err;
}

}  // namespace
}  // namespace quillo
