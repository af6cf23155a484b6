// The real quillo-print on a damaged or hostile state directory: read-only, owned by another
// user, a marker that is a directory, receipts and records that are symbolic links to files elsewhere, and a disk that is
// full before a run or fills up during one. Every run ends with a clear message, nothing is
// written outside the state directory, no file appears half-written under its final name, and
// the markers are left as the delivery rules say.
//
// The read-only and full-disk cases mount a file system (a read-only bind mount, a small tmpfs),
// which needs root with CAP_SYS_ADMIN; they skip with the reason when the mount is refused.

#include "common/sha256.hpp"
#include "tests/support/cupsd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"
#include "tests/support/stand_in.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillo {
namespace {

namespace fs = std::filesystem;
using test::Cupsd;
using test::ProcessOptions;
using test::ProcessResult;
using test::StandIn;
using test::TempDir;

constexpr const char* kKey = "fault-key_2";
constexpr const char* kWebhook = "https://trmnl.com/api/custom_plugins/state-faults";
const std::string kUncertainPrint =
    "Quillo: A previous print job has an uncertain result. Check the printer queue and pending-print.json before "
    "retrying.\n";
const std::string kSyncInProgress =
    "Quillo: A display sync is in progress or uncertain. Inspect its receipt before retrying; do not upload blindly\n";
const std::string kNoSpace = "Quillo: No space left on device (os error 28)\n";

// Every entry under `dir` (files, directories, links) with the bytes of the regular files, so
// that a test sees any change anywhere in a tree.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[rel] = "link to " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = test::read_file(e.path().string());
    } else {
      out[rel] = "directory";
    }
  }
  return out;
}

// Names of the entries under `dir` whose final name component contains "tmp": the temporary
// files of the atomic write.
std::vector<std::string> temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& [name, kind] : snapshot(dir)) {
    if (fs::path(name).filename().string().find("tmp") != std::string::npos) out.push_back(name);
  }
  return out;
}

// A mount made by the test and undone when it goes out of scope. `error` is empty when the
// mount is in place, otherwise the reason it was refused.
class Mount {
 public:
  // A tmpfs of `bytes` bytes at `target`.
  static Mount tmpfs(const std::string& target, std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    return Mount(target, ::mount("tmpfs", target.c_str(), "tmpfs", 0, options.c_str()));
  }
  // `dir` mounted over itself read-only.
  static Mount read_only(const std::string& dir) {
    Mount m(dir, ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr));
    if (m.error.empty() &&
        ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      m.error = std::strerror(errno);
    }
    return m;
  }
  Mount(Mount&& other) noexcept : error(std::move(other.error)), target_(std::move(other.target_)) {
    other.target_.clear();
  }
  ~Mount() {
    if (!target_.empty()) ::umount2(target_.c_str(), MNT_DETACH);
  }
  std::string error;

 private:
  Mount(std::string target, int rc) : target_(std::move(target)) {
    if (rc != 0) {
      error = std::strerror(errno);
      target_.clear();
    }
  }
  std::string target_;
};

#define QUILLO_REQUIRE_MOUNT(m)                                                                            \
  do {                                                                                                     \
    if (!(m).error.empty())                                                                                \
      GTEST_SKIP() << "cannot mount a file system here (" << (m).error << "); needs root with CAP_SYS_ADMIN"; \
  } while (false)

// Fills the file system of `dir` with one file so that `room` bytes (rounded down to whole
// blocks) stay free.
void fill_leaving(const std::string& dir, std::size_t room) {
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.c_str(), &vfs), 0) << std::strerror(errno);
  const std::size_t block = vfs.f_frsize;
  const std::size_t free_bytes = static_cast<std::size_t>(vfs.f_bavail) * block;
  ASSERT_GE(free_bytes, room);
  const std::size_t fill = (free_bytes - room) / block * block;
  const std::string path = dir + "/filler";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const int rc = fill > 0 ? ::posix_fallocate(fd, 0, static_cast<off_t>(fill)) : 0;
  ::close(fd);
  ASSERT_EQ(rc, 0) << std::strerror(rc);
}

std::size_t blocks_of(std::size_t bytes) { return (bytes + 4095) / 4096 * 4096; }

class StateFault : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLO_REQUIRE_CUPSD();
    cups.emplace();
    service.program({{"manifest", {test::manifest_answer("A1", 1)}},
                     {"pdf", {test::sample_answer("A1", 1)}},
                     {"webhook", {{{"status", 200}, {"body", ""}}}}});
    test::write_file(frame_path, test::frame_png(800, 480));
  }

  ProcessOptions options(const std::string& home) const {
    // Written once: the state directory may be read-only later.
    if (!fs::exists(state(home) + "/network.conf")) service.write_curlrc(home);
    ProcessOptions o = test::service_options(home, service, kKey, *cups);
    o.env["QUILLO_EINK_WEBHOOK"] = kWebhook;
    test::curlrc_only(o);
    return o;
  }
  ProcessResult run(const std::string& command, const std::string& home) const {
    std::vector<std::string> argv{test::quillo_print_bin, command};
    if (command == "print") argv = {test::quillo_print_bin, "print", "--printer", "Office_Laser"};
    if (command == "sync") {
      argv = {test::quillo_print_bin, "sync", "--image", frame_path, "--issue", "A1", "--width", "800", "--height", "480"};
    }
    return test::run_process(argv, options(home));
  }

  static std::string state(const std::string& home) { return home + "/.config/quillo"; }
  std::string feed_dir(const std::string& home) const {
    return state(home) + "/feeds/" + sha256_hex(service.origin() + "\n" + kKey);
  }
  static std::string display_dir(const std::string& home) { return state(home) + "/displays/" + sha256_hex(kWebhook); }
  std::size_t uploads() const { return service.requests("webhook").size(); }

  StandIn service{kKey};
  std::optional<Cupsd> cups;
  TempDir tmp;
  const std::string frame_path = tmp / "frame.png";
};

// A state directory on a read-only file system stops every command that writes with the
// system's message; nothing changes inside it or anywhere else in HOME, nothing is printed or
// uploaded. The local checks still work.
TEST_F(StateFault, ReadOnlyStateDirectory) {
  TempDir home;
  // A first round fills the directories, so that every command gets past creating them.
  for (const char* command : {"download", "print", "sync"}) ASSERT_EQ(run(command, home.path()).status, 0) << command;
  ASSERT_EQ(cups->accepted_jobs(), 1u);
  const std::size_t uploaded = uploads();
  service.program({{"manifest", {test::manifest_answer("B2", 1)}},
                   {"pdf", {test::sample_answer("B2", 1)}},
                   {"webhook", {{{"status", 200}, {"body", ""}}}}});
  test::write_file(frame_path, test::frame_png(800, 480, test::PngPattern::noise));

  Mount ro = Mount::read_only(state(home.path()));
  QUILLO_REQUIRE_MOUNT(ro);
  const auto before = snapshot(home.path());
  for (const char* command : {"download", "check", "print", "sync"}) {
    SCOPED_TRACE(command);
    const auto r = run(command, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Quillo: Read-only file system (os error 30)\n");
  }
  EXPECT_EQ(snapshot(home.path()), before);
  EXPECT_EQ(cups->accepted_jobs(), 1u);
  EXPECT_EQ(uploads(), uploaded);

  const auto v = test::run_process({test::quillo_print_bin, "validate-image", frame_path, "--width", "800", "--height", "480"});
  EXPECT_EQ(v.status, 0) << v.err;
}

// A state directory that belongs to another user (run as "nobody" against one owned by
// root): every command that needs it stops with the system's message when it re-applies the
// directory's mode, after the network reads and before anything is written; nothing changes.
TEST_F(StateFault, StateDirectoryOfAnotherUser) {
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is needed to run as another user";
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  TempDir home;
  // The user "nobody" must reach HOME, the frame and a copy of the stand-in's authority.
  fs::permissions(home.path(), fs::perms(0755));
  fs::permissions(tmp.path(), fs::perms(0755));
  const std::string ca = tmp / "ca.pem";
  fs::copy_file(service.ca_path(), ca);
  fs::permissions(ca, fs::perms(0644));
  fs::permissions(frame_path, fs::perms(0644));
  fs::create_directories(state(home.path()));
  fs::permissions(home / ".config", fs::perms(0755));
  fs::permissions(state(home.path()), fs::perms(0755));
  test::write_file(state(home.path()) + "/last-printed.json", R"({"issue":"Z9","printer":"Office_Laser","receipt":""})");

  for (const char* command : {"download", "check", "print", "sync"}) {
    SCOPED_TRACE(command);
    ProcessOptions o = options(home.path());
    const std::string network = state(home.path()) + "/network.conf";
    std::string settings = test::read_file(network);
    if (const auto at = settings.find(service.ca_path()); at != std::string::npos) {
      settings.replace(at, service.ca_path().size(), ca);
    }
    test::write_file(network, settings);
    fs::permissions(network, fs::perms(0644));
    const auto before = snapshot(home.path());
    std::vector<std::string> argv{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  test::quillo_print_bin, command};
    if (command == std::string("print")) argv.insert(argv.end(), {"--printer", "Office_Laser"});
    if (command == std::string("sync")) {
      argv.insert(argv.end(), {"--image", frame_path, "--issue", "A1", "--width", "800", "--height", "480"});
    }
    const auto r = test::run_process(argv, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Quillo: Operation not permitted (os error 1)\n");
    EXPECT_EQ(snapshot(home.path()), before);
  }
  EXPECT_EQ(cups->accepted_jobs(), 0u);
  EXPECT_EQ(uploads(), 0u);
}

// A marker that is a directory counts as a marker: print and sync stop with their
// uncertain-result messages and leave it alone; check, which never looks at the marker,
// still stores the issue.
TEST_F(StateFault, MarkerThatIsADirectory) {
  TempDir home;
  fs::create_directories(state(home.path()) + "/pending-print.json");
  fs::create_directories(display_dir(home.path()) + "/pending-sync.json");

  const auto print = run("print", home.path());
  EXPECT_EQ(print.status, 1);
  EXPECT_EQ(print.err, kUncertainPrint);
  const auto sync = run("sync", home.path());
  EXPECT_EQ(sync.status, 1);
  EXPECT_EQ(sync.err, kSyncInProgress);
  const auto check = run("check", home.path());
  EXPECT_EQ(check.status, 0) << check.err;

  EXPECT_TRUE(fs::is_directory(state(home.path()) + "/pending-print.json"));
  EXPECT_TRUE(fs::is_directory(display_dir(home.path()) + "/pending-sync.json"));
  EXPECT_FALSE(fs::exists(state(home.path()) + "/last-printed.json"));
  EXPECT_FALSE(fs::exists(display_dir(home.path()) + "/last-attempt.json"));
  EXPECT_EQ(cups->accepted_jobs(), 0u);
  EXPECT_EQ(uploads(), 0u);
}

// Receipts, records and the stored PDF that are symbolic links to files outside the state
// directory: a delivery replaces the link with its own file and never writes through it.
TEST_F(StateFault, LinksToFilesElsewhereAreReplacedNotWrittenThrough) {
  TempDir home;
  TempDir elsewhere;
  const std::string other_receipt = R"({"issue":"Z9","printer":"Office_Laser","receipt":"request id is Office_Laser-9"})";
  const std::map<std::string, std::string> outside = {
      {"last-printed.json", other_receipt},
      {"A1.pdf", "not the issue"},
      {"latest.json", R"({"issue":"Z9"})"},
      {"feed-A1.pdf", "not the issue either"},
      {"last-synced.json", R"({"digest":"0","httpStatus":200,"issue":"Z9","uploadedAt":1})"},
      {"last-attempt.json", R"({"attemptedAt":1})"},
      {"upload.png", "old frame"},
  };
  for (const auto& [name, bytes] : outside) test::write_file(elsewhere / name, bytes);
  fs::create_directories(feed_dir(home.path()));
  fs::create_directories(display_dir(home.path()));
  const std::map<std::string, std::string> links = {
      {state(home.path()) + "/last-printed.json", "last-printed.json"},
      {state(home.path()) + "/A1.pdf", "A1.pdf"},
      {feed_dir(home.path()) + "/latest.json", "latest.json"},
      {feed_dir(home.path()) + "/A1.pdf", "feed-A1.pdf"},
      {display_dir(home.path()) + "/last-synced.json", "last-synced.json"},
      {display_dir(home.path()) + "/last-attempt.json", "last-attempt.json"},
      {display_dir(home.path()) + "/upload.png", "upload.png"},
  };
  for (const auto& [link, target] : links) fs::create_symlink(elsewhere / target, link);
  const auto before = snapshot(elsewhere.path());

  for (const char* command : {"download", "check", "print", "sync"}) {
    const auto r = run(command, home.path());
    EXPECT_EQ(r.status, 0) << command << ": " << r.err;
  }
  EXPECT_EQ(snapshot(elsewhere.path()), before);
  for (const auto& [link, target] : links) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(link))) << link;
  }
  EXPECT_NE(test::read_file(state(home.path()) + "/last-printed.json").find("\"A1\""), std::string::npos);
  EXPECT_EQ(cups->accepted_jobs(), 1u);
  EXPECT_EQ(uploads(), 1u);
}

class FullDisk : public StateFault {
 protected:
  void SetUp() override {
    StateFault::SetUp();
    if (IsSkipped()) return;
    // The sizes of what the runs store, measured on an ordinary HOME first.
    TempDir probe;
    ASSERT_EQ(run("download", probe.path()).status, 0);
    pdf_bytes = fs::file_size(feed_dir(probe.path()) + "/A1.pdf");
    service.program({{"manifest", {test::manifest_answer("A1", 1)}},
                     {"pdf", {test::sample_answer("A1", 1)}},
                     {"webhook", {{{"status", 200}, {"body", ""}}}}});
  }

  // A fresh small tmpfs as HOME, with .curlrc and the state directories already there.
  std::optional<Mount> mount_home(const TempDir& home) {
    Mount m = Mount::tmpfs(home.path(), 4 * 1024 * 1024);
    if (!m.error.empty()) {
      skip_reason = m.error;
      return std::nullopt;
    }
    service.write_curlrc(home.path());
    fs::create_directories(feed_dir(home.path()));
    fs::create_directories(display_dir(home.path()));
    return std::optional<Mount>(std::move(m));
  }

  std::size_t pdf_bytes = 0;
  std::string skip_reason;
};

// Full before the run: download, check, print and sync end with the system's message and leave
// no file under a final name and no temporary file. print stops before its marker; sync has
// claimed its marker when the start record cannot be written, so that marker stays, empty.
TEST_F(FullDisk, BeforeTheRun) {
  TempDir home;
  auto mounted = mount_home(home);
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs (" << skip_reason << "); needs root with CAP_SYS_ADMIN";
  fill_leaving(home.path(), 0);

  for (const char* command : {"download", "check", "print", "sync"}) {
    SCOPED_TRACE(command);
    const auto r = run(command, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNoSpace);
  }
  const auto files = snapshot(state(home.path()));
  for (const char* name : {"A1.pdf", "last-printed.json", "pending-print.json"}) {
    EXPECT_FALSE(fs::exists(state(home.path()) + "/" + name)) << name;
  }
  EXPECT_FALSE(fs::exists(feed_dir(home.path()) + "/A1.pdf"));
  EXPECT_FALSE(fs::exists(feed_dir(home.path()) + "/latest.json"));
  EXPECT_EQ(temporaries(state(home.path())), std::vector<std::string>{});
  const std::string marker = display_dir(home.path()) + "/pending-sync.json";
  ASSERT_TRUE(fs::is_regular_file(marker));
  EXPECT_EQ(fs::file_size(marker), 0u);
  EXPECT_FALSE(fs::exists(display_dir(home.path()) + "/last-attempt.json"));
  EXPECT_FALSE(fs::exists(display_dir(home.path()) + "/upload.png"));
  EXPECT_EQ(cups->accepted_jobs(), 0u);
  EXPECT_EQ(uploads(), 0u);

  // With room again the marker still stops the next sync, as after any uncertain outcome.
  fs::remove(home / "filler");
  EXPECT_EQ(run("sync", home.path()).err, kSyncInProgress);
}

// Room for the PDF and nothing more: download keeps the complete PDF and no record; print
// stores the PDF and cannot write its marker, which is only put in place once written, so
// nothing is submitted and nothing is left uncertain: with room again, the next print prints once.
TEST_F(FullDisk, DuringDownloadAndPrint) {
  for (const char* command : {"download", "print"}) {
    SCOPED_TRACE(command);
    TempDir home;
    auto mounted = mount_home(home);
    if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs (" << skip_reason << "); needs root with CAP_SYS_ADMIN";
    fill_leaving(home.path(), blocks_of(pdf_bytes));
    const std::string dir = command == std::string("download") ? feed_dir(home.path()) : state(home.path());

    const auto r = run(command, home.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kNoSpace);
    ASSERT_TRUE(fs::is_regular_file(dir + "/A1.pdf"));
    EXPECT_EQ(fs::file_size(dir + "/A1.pdf"), pdf_bytes);
    EXPECT_EQ(temporaries(state(home.path())), std::vector<std::string>{});
    if (command == std::string("download")) {
      EXPECT_FALSE(fs::exists(dir + "/latest.json"));
    } else {
      EXPECT_FALSE(fs::exists(dir + "/pending-print.json"));
      EXPECT_FALSE(fs::exists(dir + "/last-printed.json"));
      EXPECT_EQ(cups->accepted_jobs(), 0u);
      fs::remove(home / "filler");
      const auto next = run("print", home.path());
      EXPECT_EQ(next.status, 0) << next.err;
      EXPECT_EQ(cups->accepted_jobs(), 1u);
      EXPECT_EQ(run("print", home.path()).out, "Already printed A1.\n");
    }
  }
  EXPECT_EQ(cups->accepted_jobs(), 1u);
}

// A check, then a print with 12 KB left: the print needs no room for a copy of the PDF (lp
// reads it from memory), prints once and leaves no marker; nothing that fails before the job is
// submitted leaves one either (a full disk stops the run before its claim).
TEST_F(FullDisk, CheckThenPrintWithLittleRoom) {
  TempDir home;
  auto mounted = mount_home(home);
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs (" << skip_reason << "); needs root with CAP_SYS_ADMIN";
  ASSERT_EQ(run("check", home.path()).status, 0);
  fill_leaving(home.path(), 12 * 1024);
  const auto r = run("print", home.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cups->accepted_jobs(), 1u);
  EXPECT_FALSE(fs::exists(state(home.path()) + "/pending-print.json"));
  EXPECT_EQ(run("print", home.path()).out, "Already printed A1.\n");

  // No room at all, and a new issue: the run stops before its claim, and prints once room is back.
  service.program({{"manifest", {test::manifest_answer("A2", 1)}}, {"pdf", {test::sample_answer("A2", 1)}}});
  fs::remove(home / "filler");
  fill_leaving(home.path(), 0);
  const auto full = run("print", home.path());
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, kNoSpace);
  EXPECT_FALSE(fs::exists(state(home.path()) + "/pending-print.json"));
  EXPECT_EQ(temporaries(state(home.path())), std::vector<std::string>{});
  fs::remove(home / "filler");
  EXPECT_EQ(run("print", home.path()).status, 0);
  EXPECT_EQ(cups->accepted_jobs(), 2u);
}

// Room for the marker's start record and the attempt record, not for the frame copy that curl
// reads: the marker stays with its start record, the attempt is recorded, nothing is uploaded.
TEST_F(FullDisk, DuringSync) {
  TempDir home;
  auto mounted = mount_home(home);
  if (!mounted) GTEST_SKIP() << "cannot mount a tmpfs (" << skip_reason << "); needs root with CAP_SYS_ADMIN";
  fill_leaving(home.path(), 2 * 4096);

  const auto r = run("sync", home.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kNoSpace);
  const std::string dir = display_dir(home.path());
  ASSERT_TRUE(fs::is_regular_file(dir + "/pending-sync.json"));
  EXPECT_NE(test::read_file(dir + "/pending-sync.json").find("\"startedAt\""), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(dir + "/last-attempt.json"));
  EXPECT_FALSE(fs::exists(dir + "/upload.png"));
  EXPECT_FALSE(fs::exists(dir + "/last-synced.json"));
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  EXPECT_EQ(uploads(), 0u);
}

}  // namespace
}  // namespace quillo
