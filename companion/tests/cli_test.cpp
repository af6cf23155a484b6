// The quillo-print command line, run as the real program: output, error line and exit status
// for each command, and the order in which the dispatcher checks its inputs.

#include "tests/support/paths.hpp"
#include "tests/support/pdf_builder.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

using namespace quillo::test;

namespace {

// The exact help text expected on standard output, compared whole. Any change to the program's
// usage lines has to be made here too. The empty command, help, and help with extra options all
// print it.
const std::string help =
    "Quillo companion\n"
    "  printers\n"
    "  check                    Download and validate; no printing\n"
    "  download                 Validated PDF + JSON result; no delivery\n"
    "  print --printer NAME     Submit latest issue once\n"
    "  watch --printer NAME --enable-print\n"
    "  reprint --printer NAME --issue ID\n"
    "                           Print a printed issue's stored copy once more\n"
    "  settle --printed | --not-printed | --shown | --not-shown\n"
    "                           Answer a held delivery after looking at the device\n"
    "  validate issue.pdf --max-pages 3\n"
    "  validate-image frame.png --width 800 --height 480\n"
    "  sync --image frame.png --issue ID --width 800 --height 480\n"
    "\n"
    "Set QUILLO_URL and QUILLO_PRINT_TOKEN for downloads. Display sync requires QUILLO_EINK_WEBHOOK from "
    "TRMNL's Webhook Image plugin. Sync uploads only the supplied 1-bit PNG; no printing. Secrets never go in "
    "command arguments.\n";

// The delivery key the tests put in QUILLO_PRINT_TOKEN. It is plain text, since a key made of byte
// 0xff is taken as unset.
const std::string key = "k3y";
// Value for QUILLO_EINK_WEBHOOK. Every sync case in these tests fails an earlier check, so nothing
// is uploaded to it.
const std::string webhook = "https://trmnl.com/api/custom_plugins/abc";

// One run of the program: the arguments after the binary path, the environment changes, and the
// exact standard output, standard error and exit status expected.
struct Case {
  std::vector<std::string> args;
  EnvChanges env;  // on top of a clean HOME and no Quillo variables
  std::string out;
  std::string err;  // the whole error line, "" for none
  int status;
};

// Each run has HOME set to home and the working directory set to dir, which SetUp fills with the
// inputs the cases name by relative path.
class Cli : public ::testing::Test {
 protected:
  // Two PDFs of two and five pages, two PNG frames at sizes the image check accepts, and a
  // directory to pass where a file is expected.
  void SetUp() override {
    write_file(dir / "two.pdf", letter_pdf(2));
    write_file(dir / "five.pdf", letter_pdf(5));
    write_file(dir / "og.png", frame_png(800, 480));
    write_file(dir / "x.png", frame_png(1872, 1404));
    ::mkdir((dir / "folder").c_str(), 0700);
  }

  // Starts from HOME pointing at the test's home with the three Quillo variables removed
  // (nullopt). The case's changes go on top, so a case names only what it adds or overrides.
  ProcessResult quillo(std::vector<std::string> args, const EnvChanges& extra = {}) {
    ProcessOptions options;
    options.cwd = dir.path();
    options.env = {{"HOME", home.path()},
                   {"QUILLO_URL", std::nullopt},
                   {"QUILLO_PRINT_TOKEN", std::nullopt},
                   {"QUILLO_EINK_WEBHOOK", std::nullopt}};
    for (const auto& [name, value] : extra) options.env[name] = value;
    args.insert(args.begin(), quillo_print_bin);
    return run_process(args, options);
  }

  // Runs every case even after a failure (EXPECT, not ASSERT). The bracketed arguments go into the
  // trace so a failure names its case, and brackets make an empty argument visible.
  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      std::string shown;
      for (const auto& a : c.args) shown += "[" + a + "] ";
      SCOPED_TRACE(shown);
      auto r = quillo(c.args, c.env);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.status, c.status);
    }
  }

  TempDir home;
  TempDir dir;
};

// The dispatcher's whole error line as a failing command leaves it on standard error: prefix,
// message and line feed.
std::string error(const std::string& message) { return "Quillo: " + message + "\n"; }

// Shared by cases that only need a key to be present.
const EnvChanges with_key = {{"QUILLO_PRINT_TOKEN", key}};

// help is read before any setting: it needs no key and ignores options. --help and HELP are not
// that word, so the key is checked first and then the word is refused. A key of byte 0xff counts
// as no key, but the same byte in QUILLO_URL does not stop the unknown-word check.
TEST_F(Cli, HelpAndUnknownWords) {
  check({
      {{}, {}, help, "", 0},
      {{"help"}, with_key, help, "", 0},
      {{"help", "--max-pages", "9"}, {}, help, "", 0},
      {{"--help"}, {}, "", error("Set QUILLO_PRINT_TOKEN"), 1},
      {{"--help"}, with_key, "", error("Unknown command; use help"), 1},
      {{"HELP"}, with_key, "", error("Unknown command; use help"), 1},
      {{"bogus"}, {{"QUILLO_PRINT_TOKEN", "\xff"}}, "", error("Set QUILLO_PRINT_TOKEN"), 1},
      {{"bogus"}, {{"QUILLO_PRINT_TOKEN", key}, {"QUILLO_URL", "\xff"}}, "", error("Unknown command; use help"), 1},
  });
}

// For watch, a bad --max-pages wins over the missing --enable-print, because the page limit is
// checked before anything else. download with only a digest fails the pairing check like any other
// word.
TEST_F(Cli, CheckOrderForOtherWords) {
  // Page limit, then delivery key, then pairing, then the word itself.
  check({
      {{"bogus", "--max-pages", "5", "--expected-issue", "X"}, {}, "", error("Choose a local page limit from 1 to 4"), 1},
      {{"bogus", "--expected-issue", "X"}, {}, "", error("Set QUILLO_PRINT_TOKEN"), 1},
      {{"bogus", "--expected-issue", "X"}, with_key, "", error("Provide both expected issue and PDF digest"), 1},
      {{"bogus", "--expected-sha256", "D", "--expected-issue"}, with_key, "",
       error("Provide both expected issue and PDF digest"), 1},
      {{"bogus", "--expected-issue", "X", "--expected-sha256", "D"}, with_key, "", error("Unknown command; use help"), 1},
      // The option name is taken as the issue's value; the digest option has none.
      {{"bogus", "--expected-issue", "--expected-sha256"}, with_key, "", error("Provide both expected issue and PDF digest"), 1},
      {{"watch", "--printer", "A"}, with_key, "", error("Automatic printing requires --enable-print"), 1},
      {{"watch", "--printer", "A", "--max-pages", "0"}, with_key, "", error("Choose a local page limit from 1 to 4"), 1},
      {{"download", "--expected-sha256", "D"}, with_key, "", error("Provide both expected issue and PDF digest"), 1},
      {{"check"}, {}, "", error("Set QUILLO_PRINT_TOKEN"), 1},
  });
}

// Parsing is strict: one leading plus is allowed, but no minus, space, doubled sign or empty text.
// 18446744073709551615, the largest 64-bit value, parses and then fails the range; one more
// overflows. A run of digits too long is reported as too large even with a bad character after it.
// Only the first --max-pages counts: 0004 reads as 4, the later 9 is never checked, and the run
// reaches the key check.
TEST_F(Cli, PageLimitParsing) {
  const std::string range = error("Choose a local page limit from 1 to 4");
  check({
      {{"bogus", "--max-pages", "0"}, {}, "", range, 1},
      {{"bogus", "--max-pages", "5"}, {}, "", range, 1},
      {{"bogus", "--max-pages", "18446744073709551615"}, {}, "", range, 1},
      {{"bogus", "--max-pages", "18446744073709551616"}, {}, "", error("number too large to fit in target type"), 1},
      {{"bogus", "--max-pages", "99999999999999999999x"}, {}, "", error("number too large to fit in target type"), 1},
      {{"bogus", "--max-pages", ""}, {}, "", error("cannot parse integer from empty string"), 1},
      {{"bogus", "--max-pages", "+"}, {}, "", error("invalid digit found in string"), 1},
      {{"bogus", "--max-pages", "-"}, {}, "", error("invalid digit found in string"), 1},
      {{"bogus", "--max-pages", "-1"}, {}, "", error("invalid digit found in string"), 1},
      {{"bogus", "--max-pages", " 2"}, {}, "", error("invalid digit found in string"), 1},
      {{"bogus", "--max-pages", "++2"}, {}, "", error("invalid digit found in string"), 1},
      {{"bogus", "--max-pages"}, {}, "", error("Missing page limit"), 1},
      {{"bogus", "--max-pages", "+2"}, {}, "", error("Set QUILLO_PRINT_TOKEN"), 1},
      {{"bogus", "--max-pages", "0004", "--max-pages", "9"}, {}, "", error("Set QUILLO_PRINT_TOKEN"), 1},
  });
}

// The page count printed is the smaller of the PDF's pages and the limit. Two pages with
// --max-pages 1 prints 1, and with +4 prints 2. The path is the word right after validate, so
// validate --max-pages 2 two.pdf looks for a file named --max-pages.
TEST_F(Cli, ValidatePdf) {
  check({
      {{"validate", "two.pdf"}, {}, "Valid: 2 portrait US Letter page(s); prints 2 with --max-pages 3.\n", "", 0},
      {{"validate", "two.pdf", "--max-pages", "1"}, {}, "Valid: 2 portrait US Letter page(s); prints 1 with --max-pages 1.\n", "", 0},
      {{"validate", "two.pdf", "--max-pages", "+4"}, {}, "Valid: 2 portrait US Letter page(s); prints 2 with --max-pages 4.\n", "", 0},
      {{"validate", "five.pdf"}, {}, "", error("An issue has 1 to 4 pages; this PDF has 5"), 1},
      {{"validate"}, {}, "", error("Provide a PDF path: validate issue.pdf"), 1},
      {{"validate", "--max-pages", "2", "two.pdf"}, {}, "", error("No such file or directory (os error 2)"), 1},
      {{"validate", "missing.pdf"}, {}, "", error("No such file or directory (os error 2)"), 1},
      {{"validate", "folder"}, {}, "", error("Is a directory (os error 21)"), 1},
      {{"validate", "og.png"}, {}, "", error("og.png: can't find startxref"), 1},
      {{"validate", "two.pdf", "--max-pages", "7"}, {}, "", error("Choose a local page limit from 1 to 4"), 1},
  });
}

// Checks run in this order: width and height present, their values, the display model, the image
// option, the webhook, then the issue. A webhook of byte 0xfe counts as none. 4294967296 is one
// past the 32-bit range. 480 by 800, the accepted size turned, is an unsupported model.
// validate-image without a path takes --width as the path.
TEST_F(Cli, DisplayCommands) {
  const EnvChanges with_hook = {{"QUILLO_EINK_WEBHOOK", webhook}};
  const std::string missing = error("Missing display option");
  const std::string no_value = error("Missing display value");
  const std::string model = error("Unsupported display model");
  check({
      {{"validate-image", "og.png", "--width", "800", "--height", "480"}, {}, "Valid: 800\u00d7480 1-bit monochrome PNG.\n", "", 0},
      {{"validate-image", "x.png", "--width", "1872", "--height", "+1404"}, {}, "Valid: 1872\u00d71404 1-bit monochrome PNG.\n", "", 0},
      {{"validate-image", "x.png", "--width", "800", "--height", "480"}, {},
       "", error("Display image must match your device dimensions and be a 1-bit monochrome PNG"), 1},
      {{"validate-image", "--width", "800", "--height", "480"}, {}, "", error("No such file or directory (os error 2)"), 1},
      {{"validate-image", "two.pdf", "--width", "800", "--height", "480"}, {}, "", error("Not a PNG file"), 1},
      {{"validate-image", "og.png", "--width", "800"}, {}, "", missing, 1},
      {{"validate-image", "og.png", "--height", "480", "--width"}, {}, "", no_value, 1},
      {{"validate-image", "og.png", "--width", "800", "--height"}, {}, "", no_value, 1},
      {{"validate-image", "og.png", "--width", "8OO", "--height", "480"}, {}, "", error("invalid digit found in string"), 1},
      {{"validate-image", "og.png", "--width", "4294967296", "--height", "480"}, {},
       "", error("number too large to fit in target type"), 1},
      {{"validate-image", "og.png", "--width", "480", "--height", "800"}, {}, "", model, 1},
      {{"sync"}, with_hook, "", missing, 1},
      {{"sync", "--width", "800", "--height", "481"}, {}, "", model, 1},
      {{"sync", "--width", "1872", "--height", "480", "--image", "og.png"}, {}, "", model, 1},
      {{"sync", "--width", "800", "--height", "480"}, {}, "", missing, 1},
      {{"sync", "--width", "800", "--height", "480", "--image"}, {}, "", no_value, 1},
      {{"sync", "--width", "800", "--height", "480", "--image", "og.png"}, {},
       "", error("Connect a TRMNL image webhook in settings"), 1},
      {{"sync", "--width", "800", "--height", "480", "--image", "og.png"}, {{"QUILLO_EINK_WEBHOOK", "\xfe"}},
       "", error("Connect a TRMNL image webhook in settings"), 1},
      {{"sync", "--width", "800", "--height", "480", "--image", "og.png"}, with_hook, "", missing, 1},
      {{"sync", "--width", "800", "--height", "480", "--image", "og.png", "--issue"}, with_hook, "", no_value, 1},
  });
}

// Type and size bounds differ by command: 256 MB for a PDF and 1 MB for a display image, and sync
// applies the image bound to its --image file.
TEST_F(Cli, InputFilesMustBeRegularAndOfSaneSize) {
  // 200 GB without a single block on disk.
  write_file(dir / "huge", "");
  // 200 << 30 bytes is 200 GiB. truncate extends the empty file to that size without writing any
  // data.
  ASSERT_EQ(::truncate((dir / "huge").c_str(), off_t{200} << 30), 0);
  // Refused as not regular whether the link is followed (to a device) or looked at itself (a
  // link).
  ASSERT_EQ(::symlink("/dev/null", (dir / "null").c_str()), 0);
  // A named pipe, refused by type for both validate and validate-image.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const EnvChanges with_hook = {{"QUILLO_EINK_WEBHOOK", webhook}};
  const std::string frame_size = error("Display image must be no larger than 1 MB");
  check({
      {{"validate", "huge"}, {}, "", error("PDF file must be no larger than 256 MB"), 1},
      {{"validate-image", "huge", "--width", "800", "--height", "480"}, {}, "", frame_size, 1},
      {{"sync", "--image", "huge", "--issue", "A1", "--width", "800", "--height", "480"}, with_hook, "", frame_size, 1},
      {{"validate", "null"}, {}, "", error("null is not a regular file"), 1},
      {{"validate", "fifo"}, {}, "", error("fifo is not a regular file"), 1},
      {{"validate-image", "fifo", "--width", "800", "--height", "480"}, {}, "", error("fifo is not a regular file"), 1},
  });
}

// Runs quillo-print through bash so that its standard output or signal dispositions can be
// set up as a parent might leave them (dash does not pass an ignored SIGCHLD on).
ProcessResult through_shell(const std::string& setup, const std::vector<std::string>& args, const ProcessOptions& options) {
  // bash runs the setup, then execs the binary, passed as $0, with the remaining words as $@. The
  // setup's redirections and ignored signals therefore stay in place across the exec.
  std::vector<std::string> argv = {"/bin/bash", "-c", setup + " exec \"$0\" \"$@\"", quillo_print_bin};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

// /dev/full fails every write with ENOSPC (os error 28). A command whose output cannot be written,
// help included, must exit 1 with that error rather than succeed.
TEST_F(Cli, ResultThatCannotBeWrittenFailsTheCommand) {
  ProcessOptions options;
  options.cwd = dir.path();
  options.env = {{"HOME", home.path()}};
  const std::string full = error("No space left on device (os error 28)");
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"validate", "two.pdf"}, {"validate-image", "og.png", "--width", "800", "--height", "480"}, {"help"}}) {
    SCOPED_TRACE(args[0]);
    auto r = through_shell("exec >/dev/full;", args, options);
    EXPECT_EQ(r.err, full);
    EXPECT_EQ(r.status, 1);
  }
  // A failing command keeps its own message.
  auto r = through_shell("exec >/dev/full;", {"validate", "five.pdf"}, options);
  EXPECT_EQ(r.err, error("An issue has 1 to 4 pages; this PDF has 5"));
  EXPECT_EQ(r.status, 1);
}

// trap '' CHLD leaves SIGCHLD ignored, and an ignored disposition survives exec. With it ignored,
// finished children are reaped at once and waiting for them fails with ECHILD, os error 10. The
// run must report curl's failure just as the plain run does.
TEST_F(Cli, IgnoredChildSignalFromTheParentIsReset) {
  // Nothing listens on port 9: curl runs and fails, and its failure is what gets reported.
  ProcessOptions options;
  options.env = {{"HOME", home.path()}, {"QUILLO_URL", "https://127.0.0.1:9"}, {"QUILLO_PRINT_TOKEN", key}};
  auto plain = through_shell("", {"download"}, options);
  auto ignored = through_shell("trap '' CHLD;", {"download"}, options);
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(ignored.status, 1);
  // curl's message gives the time it took; that part may differ.
  auto without_time = [](const std::string& text) { return std::regex_replace(text, std::regex(R"(after \d+ ms)"), ""); };
  EXPECT_EQ(without_time(ignored.err), without_time(plain.err));
  EXPECT_EQ(ignored.err.find("os error 10"), std::string::npos) << ignored.err;
}

TEST_F(Cli, WatchReportsAFailedCycleAndKeepsRunning) {
  // Nothing listens on port 9, so the first cycle fails at once; the loop then sleeps until
  // timeout(1) ends it with status 124.
  ProcessOptions options;
  options.env = {{"HOME", home.path()},
                 {"QUILLO_URL", "https://127.0.0.1:9"},
                 {"QUILLO_PRINT_TOKEN", key},
                 {"QUILLO_EINK_WEBHOOK", std::nullopt}};
  // timeout sends SIGTERM after 8 seconds and then exits 124. That status shows the failed cycle
  // did not end the loop by itself.
  auto r = run_process({"/usr/bin/timeout", "8", quillo_print_bin, "watch", "--printer", "Office", "--enable-print"},
                       options);
  EXPECT_EQ(r.status, 124);
  EXPECT_EQ(r.out, "");
  ASSERT_FALSE(r.err.empty());
  // Cycle failures are journal lines, not the dispatcher's prefixed error line, and the last one
  // is complete with its line feed.
  EXPECT_EQ(r.err.find("Quillo: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.back(), '\n');
}

// Local commands must create nothing under HOME: no .config directory, and so no state directory
// inside it.
TEST_F(Cli, StateDirectoryUntouchedByLocalCommands) {
  quillo({"validate", "two.pdf"});
  quillo({"validate-image", "og.png", "--width", "800", "--height", "480"});
  struct stat st {};
  EXPECT_NE(::stat((home / ".config").c_str(), &st), 0);
}

// The address-space cap would also stop the sanitizer's own reservations.
#if !defined(__SANITIZE_ADDRESS__)
TEST_F(Cli, RunningOutOfMemoryEndsWithAMessage) {
  // A 200 MB stored copy read whole under a 128 MB address-space cap: the copy of a printed
  // issue (as an earlier version kept it, written before its receipt) printed again.
  const std::string state = home / ".config/quillo";
  // Under the test HOME: a stored PDF for issue A1 beside the printed directory that holds its
  // receipt.
  std::filesystem::create_directories(state + "/printed");
  const std::string big = state + "/A1.pdf";
  // The comma expression creates the empty file and then hands its path to truncate. truncate
  // makes it 200 << 20 bytes (200 MiB) without any data.
  ASSERT_EQ(::truncate((write_file(big, ""), big.c_str()), 200 << 20), 0);
  write_file(state + "/printed/A1.json", R"({"issue": "A1", "printer": "Office_Laser"})");
  // Leaves the access time as it is (UTIME_OMIT) and sets the modification time to whole second
  // 1700000000, earlier than the receipt just written.
  const timespec earlier[2] = {{0, UTIME_OMIT}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, big.c_str(), earlier, 0), 0);
  ProcessOptions options;
  options.env = {{"HOME", home.path()}};
  // prlimit caps the program's address space at 134217728 bytes (128 MiB), below the 200 MiB copy,
  // so reading it whole cannot fit.
  const std::vector<std::string> capped{"/usr/bin/prlimit", "--as=134217728", "--", quillo_print_bin};
  auto argv = capped;
  argv.insert(argv.end(), {"reprint", "--printer", "Office_Laser", "--issue", "A1"});
  const auto r = run_process(argv, options);
  EXPECT_EQ(r.status, 1);
  // An allocation failure must end as this one line and status 1, not as a crash or a signal
  // status.
  EXPECT_EQ(r.err, "Quillo: Not enough memory to finish\n");

  // A file to check goes to the checker without being read here: the same file is checked
  // under the same cap (and refused as no PDF).
  argv = capped;
  argv.insert(argv.end(), {"validate", big});
  const auto checked = run_process(argv, options);
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.err.find("memory"), std::string::npos) << checked.err;
  EXPECT_TRUE(checked.err.starts_with("Quillo: ")) << checked.err;
}
#endif

}  // namespace

namespace {

// One run of `argv`: its peak resident memory (kilobytes), exit status and standard error.
struct Peak {
  // Taken from ru_maxrss, which Linux reports in kilobytes.
  long kilobytes = 0;
  // The exit code, or 128 plus the signal number when a signal ended the run, the way shells
  // report it.
  int status = -1;
  std::string err;
};

// Runs argv directly with fork and execv, with no shell. Standard output goes to /dev/null and
// standard error to err_file. wait4 then collects the child's usage, so the peak measured is that
// run's. A child whose exec fails exits 127.
Peak peak_of(const std::vector<std::string>& argv, const std::string& err_file) {
  std::vector<char*> args;
  // execv's argument type takes char pointers but does not modify the strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  return {usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_file(err_file)};
}

// Sanitizer builds keep shadow memory and freed blocks besides; their peaks say little.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long peak_bound_kb = 1024 * 1024;
// Besides the larger bound, this lets a sanitized run end on the checker's time bound instead of
// the expected message.
constexpr bool sanitized = true;
#else
// 256 MiB written in kilobytes to compare with ru_maxrss. Sanitizer builds allow 1 GiB instead.
constexpr long peak_bound_kb = 256 * 1024;
constexpr bool sanitized = false;
#endif

// Each hostile file is refused with its own message, and the run that refuses it stays far
// below the memory the old reader took (gigabytes): under 256 MB at its peak.
TEST_F(Cli, PdfBombsAreRefusedWithinBoundedMemory) {
  struct Bomb {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // Both page-tree files must be stopped by the same 1000-node bound, whatever arguments built
  // them.
  const std::string tree = "PDF page tree has more than 1000 nodes";
  // The xref file is built with 256 << 20 (256 MiB) as its argument. It must be refused at the 4
  // MB expansion bound.
  const std::vector<Bomb> bombs = {
      {"kids-packed.pdf", repeated_kids_pdf(500000, true), tree},
      {"kids-plain.pdf", repeated_kids_pdf(200000, false), tree},
      {"xref.pdf", xref_bomb_pdf(std::size_t{256} << 20), "PDF cross-reference streams expand to more than 4 MB"},
  };
  for (const auto& bomb : bombs) {
    SCOPED_TRACE(bomb.name);
    write_file(dir / bomb.name, bomb.bytes);
    // Each file is validated in its own process, so each peak belongs to one refusal.
    const Peak peak = peak_of({quillo_print_bin, "validate", dir / bomb.name}, dir / "err.txt");
    EXPECT_EQ(peak.status, 1);
    // A build slowed down by sanitizers may reach the checker's time bound before its own
    // reason: that refusal is as good.
    if (!sanitized || peak.err != error("The issue's PDF is too complex to check safely; it was not stored or printed.")) {
      EXPECT_EQ(peak.err, error(bomb.message));
    }
    // On failure, the message adds the bomb's size in bytes.
    EXPECT_LT(peak.kilobytes, peak_bound_kb) << bomb.bytes.size() << " bytes";
  }
}

}  // namespace
