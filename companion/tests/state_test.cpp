/*
 * Exercises the state-file helpers from state.hpp: locating a private state directory under HOME,
 * replacing files through a temporary and a rename, exclusive creation, bounded reads that refuse
 * non-regular files, verified hard links, sweeping old temporaries, canonical JSON text and the
 * os_error message form. Tests change the process-wide HOME and umask through ScopedEnv and
 * ScopedUmask, which put the previous values back on destruction, so the cases rely on running one
 * at a time in one process. Crash and race cases fork children that call the helpers and leave
 * with _exit, so no child runs the parent's gtest teardown.
 */
#include "state.hpp"

#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace quillo;
using namespace quillo::test;

namespace {

// Keeps only permission, setuid, setgid and sticky bits (mask 07777) and drops the file-type bits,
// so results compare directly with literals such as 0700. A failed stat is reported as a test
// failure, and the zero-initialised struct then yields 0.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted so that comparisons with expected vectors do not depend on the order in which the
// directory is iterated.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets an environment variable for one test and puts the old value back afterwards.
class ScopedEnv {
 public:
  // The old value is captured before anything changes; a null value unsets the variable, which is
  // how a missing HOME is simulated.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the captured value, or unsets the variable when it was absent at construction, so an
  // originally missing variable stays missing.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Points at the caller's string, which must outlive this object; the string literals used here
  // always do.
  const char* name_;
  // Empty when the variable was unset at construction, which tells an unset variable apart from
  // one set to an empty string.
  std::optional<std::string> old_;
};

// umask returns the previous mask, so the constructor can store it directly for the destructor to
// restore.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// With umask 022 the expected modes are exact: the state directory at $HOME/.config/quillo must
// come out 0700, although the umask alone would give 0755.
TEST(StateDir, CreatesPrivateDirectoryUnderHome) {
  TempDir home;
  ScopedEnv env("HOME", home.path().c_str());
  ScopedUmask mask(022);
  auto dir = state_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, home.path() + "/.config/quillo");
  EXPECT_EQ(mode_of(*dir), 0700u);
  EXPECT_EQ(mode_of(home / ".config"), 0755u);  // ancestors keep 0777 minus the umask

  // Every call puts the mode back, and an existing directory is fine.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  // A second call on the existing directory, after it was loosened to 0755, must succeed and
  // tighten it again.
  ASSERT_TRUE(state_dir().has_value());
  EXPECT_EQ(mode_of(*dir), 0700u);
}

// Each brace block has its own ScopedEnv, so HOME is restored before the next case starts.
TEST(StateDir, HomeFaults) {
  {
    ScopedEnv env("HOME", nullptr);
    EXPECT_EQ(state_dir().error(), "environment variable not found");
  }
  {
    // HOME holds the byte 0xFF, which is not valid UTF-8; the expected error shows the value
    // quoted with \xFF, \" and \n escapes.
    ScopedEnv env("HOME", "/tmp/a\xff\"b\n");
    EXPECT_EQ(state_dir().error(), "environment variable was not valid unicode: \"/tmp/a\\xFF\\\"b\\n\"");
  }
  {
    TempDir home;
    // A regular file named .config blocks directory creation and gives ENOTDIR, number 20, in the
    // os_error form.
    write_file(home / ".config", "not a directory");
    ScopedEnv env("HOME", home.path().c_str());
    EXPECT_EQ(state_dir().error(), "Not a directory (os error 20)");
  }
}

// A umask of 0 makes the 0600 check meaningful, since the umask then cannot be what removes the
// group and other bits.
TEST(AtomicWrite, ReplacesWithPrivateFileAndLeavesNoTemporary) {
  TempDir dir;
  ScopedUmask mask(0);
  const std::string path = dir / "latest.json";
  ASSERT_TRUE(atomic_write(path, "old").has_value());
  ASSERT_TRUE(atomic_write(path, "new content").has_value());
  EXPECT_EQ(read_file(path), "new content");
  EXPECT_EQ(mode_of(path), 0600u);
  // Only the target remains after two replacements, so neither write left its temporary behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"latest.json"});

  // Names without an extension and empty content.
  ASSERT_TRUE(atomic_write(dir / "plain", "").has_value());
  EXPECT_EQ(read_file(dir / "plain"), "");
}

TEST(AtomicWrite, FailureLeavesTargetAndNoTemporary) {
  TempDir dir;
  // A missing parent directory fails with ENOENT, number 2.
  EXPECT_EQ(atomic_write(dir / "missing/latest.json", "x").error(), "No such file or directory (os error 2)");

  // The rename fails when the target is a directory that holds something.
  const std::string target = dir / "A1.pdf";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  write_file(target + "/inside", "keep");
  // Afterwards the directory and its contents must be untouched, and no temporary may remain
  // beside it.
  auto failed = atomic_write(target, "bytes");
  ASSERT_FALSE(failed.has_value());
  // Only the os_error form is checked here, not a particular error number.
  EXPECT_NE(failed.error().find("(os error "), std::string::npos);
  EXPECT_EQ(read_file(target + "/inside"), "keep");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"A1.pdf"});
}

TEST(AtomicWrite, WriterKilledWhileWritingLeavesNothing) {
  // The file size limit kills the child with SIGXFSZ in the middle of its write.
  TempDir dir;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A core limit of 0 keeps the intended signal death from writing a core file; the 4096-byte
    // size limit lies far below the 64 KiB payload, and SIG_DFL makes SIGXFSZ terminate the child.
    struct rlimit none {0, 0}, small {4096, 4096};
    ::setrlimit(RLIMIT_CORE, &none);
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::signal(SIGXFSZ, SIG_DFL);
    (void)atomic_write(dir / "A1.pdf", std::string(64 * 1024, 'x'));
    ::_exit(0);
  }
  // The child must die by SIGXFSZ rather than exit, and afterwards the directory must be empty,
  // with neither a partial target nor a temporary.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

// Four children each rewrite the file 40 times with 256 KiB of one letter, 'b' to 'e', while the
// parent keeps reading; a read that mixed two versions or caught a short file would fail the size
// or uniformity check.
TEST(AtomicWrite, ConcurrentWritersNeverShowAMixture) {
  TempDir dir;
  const std::string path = dir / "last-printed.json";
  constexpr int writers = 4;
  constexpr int rounds = 40;
  constexpr std::size_t size = 256 * 1024;
  // Seeds the file with 'a' so that the very first read already finds a complete version.
  ASSERT_TRUE(atomic_write(path, std::string(size, 'a')).has_value());

  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const std::string version(size, static_cast<char>('b' + w));
      int failures = 0;
      // Failed writes are counted so the child's exit status reports them to the parent.
      for (int r = 0; r < rounds; ++r) failures += atomic_write(path, version).has_value() ? 0 : 1;
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Read while the writers run: every read is one whole version.
  int reads = 0;
  std::vector<int> statuses;
  while (!children.empty()) {
    std::string content = read_file(path);
    ++reads;
    ASSERT_EQ(content.size(), size);
    // find_first_not_of(content[0]) is npos only when every byte equals the first; the size check
    // before it guarantees that content[0] exists.
    ASSERT_EQ(content.find_first_not_of(content[0]), std::string::npos);
    // Reaps finished children without blocking; reading goes on until every child is reaped, so
    // the reads overlap the writes.
    std::erase_if(children, [&](pid_t pid) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) != pid) return false;
      statuses.push_back(status);
      return true;
    });
  }
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(reads, 0);
  // No temporary survives the 160 concurrent replacements.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"last-printed.json"});
}

// Under umask 022 the default mode gives 0644, while an explicit 0600 is kept as given; a second
// create fails with EEXIST, number 17, and the first content stays.
TEST(CreateExclusive, CreatesOnceAndKeepsTheFirst) {
  TempDir dir;
  ScopedUmask mask(022);
  const std::string marker = dir / "pending-print.json";
  ASSERT_TRUE(create_exclusive(marker, R"({"state":"submitting"})").has_value());
  EXPECT_EQ(mode_of(marker), 0644u);
  EXPECT_EQ(create_exclusive(marker, "other").error(), "File exists (os error 17)");
  EXPECT_EQ(read_file(marker), R"({"state":"submitting"})");

  const std::string sync_marker = dir / "pending-sync.json";
  ASSERT_TRUE(create_exclusive(sync_marker, "{}", 0600).has_value());
  EXPECT_EQ(mode_of(sync_marker), 0600u);
}

// The limit is inclusive: the 10-byte file passes with limit 10 and fails with 9, and the third
// argument replaces the default "<path> is larger than N bytes" message.
TEST(ReadWholeFile, RegularFilesWithinTheLimitOnly) {
  TempDir dir;
  write_file(dir / "ten", "0123456789");
  EXPECT_EQ(read_whole_file(dir / "ten", 10).value_or("?"), "0123456789");
  EXPECT_EQ(read_whole_file(dir / "ten", 9).error(), dir / "ten is larger than 9 bytes");
  EXPECT_EQ(read_whole_file(dir / "ten", 9, "Too big").error(), "Too big");
  EXPECT_EQ(read_whole_file(dir / "missing").error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_whole_file(dir.path()).error(), "Is a directory (os error 21)");

  // A sparse file far beyond memory is refused before anything is read.
  const std::string huge = dir / "huge";
  write_file(huge, "");
  // off_t{200} << 30 is a 200 GiB apparent size with no data blocks; the shift is done in off_t so
  // it does not overflow int.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{200} << 30), 0);
  EXPECT_EQ(read_whole_file(huge, 1000, "Too big").error(), "Too big");

  // A FIFO without a writer, and devices, fail at once.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The device is reached through a symlink inside the test directory, so the expected error names
  // that path.
  ASSERT_EQ(::symlink("/dev/null", (dir / "null").c_str()), 0);
  for (const std::string name : {"fifo", "null"}) {
    EXPECT_EQ(read_whole_file(dir / name).error(), dir / name + " is not a regular file");
  }
}

TEST(LinkVerified, LinksTheComparedFileOnlyWhenItHoldsTheBytes) {
  TempDir dir;
  const std::string source = dir / "A1.pdf";
  atomic_write(source, "%PDF-1.7 issue").value();
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Each refused string differs from the file only slightly: one byte in another case, one byte
  // short, one byte extra, or empty. All must give the same error, and file_holds must agree.
  const Case refused[] = {
      {"%PDF-1.7 issuE", "The file does not hold these bytes"},
      {"%PDF-1.7 issu", "The file does not hold these bytes"},
      {"%PDF-1.7 issue!", "The file does not hold these bytes"},
      {"", "The file does not hold these bytes"},
  };
  for (const auto& c : refused) {
    auto linked = link_verified(source, c.bytes, dir / "printing.XXXXXX.pdf");
    ASSERT_FALSE(linked.has_value()) << c.bytes;
    EXPECT_EQ(linked.error(), c.error) << c.bytes;
    EXPECT_FALSE(file_holds(source, c.bytes)) << c.bytes;
  }
  EXPECT_TRUE(file_holds(source, "%PDF-1.7 issue"));
  // A missing file never holds anything, not even empty bytes.
  EXPECT_FALSE(file_holds(dir / "gone.pdf", ""));
  // Compared piece by piece: a difference in the last piece of a larger file counts.
  std::string large(200000, 'x');
  atomic_write(dir / "large.pdf", large).value();
  EXPECT_TRUE(file_holds(dir / "large.pdf", large));
  large.back() = 'y';
  EXPECT_FALSE(file_holds(dir / "large.pdf", large));
  ::unlink((dir / "large.pdf").c_str());
  EXPECT_EQ(link_verified(dir / "gone.pdf", "x", dir / "printing.XXXXXX.pdf").error(),
            "No such file or directory (os error 2)");
  EXPECT_EQ(link_verified(dir.path(), "", dir / "printing.XXXXXX.pdf").error(), "Is a directory (os error 21)");
  // A FIFO (which would wait for a writer) and a device are refused at once, unread.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero").c_str()), 0);
  for (const std::string name : {"fifo", "zero"}) {
    EXPECT_EQ(link_verified(dir / name, "", dir / "printing.XXXXXX.pdf").error(), dir / name + " is not a regular file");
    // stored_sha256_hex is expected to give nullopt for these too, rather than block on the FIFO
    // or read the device.
    EXPECT_EQ(stored_sha256_hex(dir / name, 100), std::nullopt);
    EXPECT_FALSE(file_holds(dir / name, ""));
    ::unlink((dir / name).c_str());
  }
  // After all the refusals only the source remains, so no failed call left a link behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"A1.pdf"});

  auto linked = link_verified(source, "%PDF-1.7 issue", dir / "printing.XXXXXX.pdf");
  ASSERT_TRUE(linked.has_value()) << linked.error();
  const std::string name = std::filesystem::path(*linked).filename().string();
  // "printing." (9 characters) plus the six characters that replace XXXXXX plus ".pdf" (4) makes
  // 19.
  EXPECT_TRUE(name.starts_with("printing.") && name.ends_with(".pdf") && name.size() == 19) << name;
  struct stat a {}, b {};
  ASSERT_EQ(::stat(source.c_str(), &a), 0);
  ASSERT_EQ(::stat(linked->c_str(), &b), 0);
  // The same inode shows a hard link to the source rather than a copy.
  EXPECT_EQ(a.st_ino, b.st_ino);
  // Two links never share a name; a replaced source leaves the linked bytes as they were.
  auto second = link_verified(source, "%PDF-1.7 issue", dir / "printing.XXXXXX.pdf");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *linked);
  atomic_write(source, "%PDF-1.7 other").value();
  EXPECT_EQ(read_file(*linked), "%PDF-1.7 issue");
  // The replaced source no longer verifies against the old bytes.
  EXPECT_EQ(link_verified(source, "%PDF-1.7 issue", dir / "printing.XXXXXX.pdf").error(),
            "The file does not hold these bytes");

  // Another file system cannot hold a link.
  struct stat shm {};
  // Runs only when /dev/shm exists on a different device than the test directory; otherwise the
  // cross-device case is skipped silently.
  if (::stat("/dev/shm", &shm) == 0 && shm.st_dev != a.st_dev) {
    auto across = link_verified(*linked, "%PDF-1.7 issue", "/dev/shm/quillo-link.XXXXXX");
    ASSERT_FALSE(across.has_value());
    EXPECT_EQ(across.error(), "Invalid cross-device link (os error 18)");
  }
}

// Any name a file may have can be replaced: the temporary name's stem is cut to fit.
TEST(AtomicWrite, TheLongestFileNameFits) {
  // 251 + 4 = 255 bytes, the common NAME_MAX on Linux file systems; the second write is the one
  // that replaces an existing file.
  TempDir dir;
  const std::string path = dir / (std::string(251, 'L') + ".pdf");
  ASSERT_TRUE(atomic_write(path, "one").has_value());
  auto again = atomic_write(path, "two");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(read_file(path), "two");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{std::string(251, 'L') + ".pdf"});
}

// The sweep removes only temporaries of the given form whose name is older than the age.
TEST(SweepTemporaries, RemovesOnlyOldTemporariesOfTheirForm) {
  // Temporaries take the form stem.XXXXXX.suffix with six letters or digits. The others fail that
  // form through a short random part, a hyphen, no random part or a foreign suffix, and the
  // matching directory shows that only files are removed. Age 600 keeps everything just written,
  // age 0 removes every match, and an empty prefix accepts any stem, even a 200-character one.
  TempDir dir;
  const std::vector<std::string> temporaries = {"pending-print.Ab12Cd.tmp", "last-printed.000000.tmp",
                                                std::string(200, 'L') + ".xYz789.tmp"};
  const std::vector<std::string> others = {"A1.pdf", "pending-print.json", "notes.tmp", "a.b.Ab12C.tmp",
                                           "a.Ab-2Cd.tmp", "printing.Ab12Cd.pdf"};
  for (const auto& name : temporaries) write_file(dir / name, "x");
  for (const auto& name : others) write_file(dir / name, "x");
  ASSERT_EQ(::mkdir((dir / "folder.Ab12Cd.tmp").c_str(), 0700), 0);
  sweep_temporaries(dir.path(), "", ".tmp", std::chrono::seconds(600));
  EXPECT_EQ(names_in(dir.path()).size(), temporaries.size() + others.size() + 1);  // all too young
  sweep_temporaries(dir.path(), "", ".tmp", std::chrono::seconds(0));
  auto expected = others;
  expected.push_back("folder.Ab12Cd.tmp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  // With prefix "printing" and suffix ".pdf", only the matching link-style name goes.
  sweep_temporaries(dir.path(), "printing", ".pdf", std::chrono::seconds(0));
  EXPECT_FALSE(std::filesystem::exists(dir / "printing.Ab12Cd.pdf"));
  EXPECT_TRUE(std::filesystem::exists(dir / "A1.pdf"));
}

TEST(JsonText, FormatsOfTheStateFiles) {
  // Members come out in byte order whatever order they were added in.
  nlohmann::json receipt;
  receipt["receipt"] = "request id is Office_Laser-7 (1 file(s))";
  receipt["printer"] = "Office_Laser";
  receipt["issue"] = "A1";
  EXPECT_EQ(to_json_text(receipt, JsonStyle::pretty),
            "{\n"
            "  \"issue\": \"A1\",\n"
            "  \"printer\": \"Office_Laser\",\n"
            "  \"receipt\": \"request id is Office_Laser-7 (1 file(s))\"\n"
            "}");

  nlohmann::json marker = {{"state", "submitting"}, {"printer", "Office_Laser"}, {"issue", "A1"}};
  EXPECT_EQ(to_json_text(marker), R"({"issue":"A1","printer":"Office_Laser","state":"submitting"})");

  nlohmann::json record = {{"state", "ready"}, {"printPages", 2}, {"pdf", "/home/ann/.config/quillo/feeds/d/A1.pdf"},
                           {"pageCount", 2}, {"issue", "A1"}};
  EXPECT_EQ(to_json_text(record),
            R"({"issue":"A1","pageCount":2,"pdf":"/home/ann/.config/quillo/feeds/d/A1.pdf","printPages":2,"state":"ready"})");

  nlohmann::json odd = {{"b", "tab\there \"q\" back\\slash \x01 caf\xc3\xa9 bad\xff"}, {"Z", nullptr}, {"a", {{"y", 1}, {"x", true}}}};
  EXPECT_EQ(to_json_text(odd),
            "{\"Z\":null,\"a\":{\"x\":true,\"y\":1},\"b\":\"tab\\there \\\"q\\\" back\\\\slash \\u0001 caf\xc3\xa9 bad\xef\xbf\xbd\"}");
  EXPECT_EQ(to_json_text(nlohmann::json::object(), JsonStyle::pretty), "{}");
}

// The text for the error number is followed by "(os error N)", the form that every expected error
// above uses.
TEST(OsError, TextAndNumber) {
  EXPECT_EQ(os_error(2), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error(13), "Permission denied (os error 13)");
}

}  // namespace
