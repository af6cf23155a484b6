/*
 * Gives tests a private secret store: a temporary home, a session D-Bus of their own and a
 * gnome-keyring-daemon serving secrets on that bus. The constructor points the process environment
 * at these folders and the bus, then starts the keyring unlocked with a fixed password; each
 * daemon is spawned to die with this process. Readiness is found only by polling, first a socket
 * connect for the bus, then D-Bus calls until the keyring owns org.freedesktop.secrets and its
 * login collection answers. Every later call goes through that bus, and keyring() builds the
 * object before its first use.
 */
#include "tests/support/keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillo::test {
namespace {

constexpr const char* password = "quillo-test-keyring";
constexpr const char* service = "news.quillo.printer";
constexpr const char* login_collection = "/org/freedesktop/secrets/collection/login";

// Starts a daemon that is killed when this process ends, whatever the way it ends. Its standard
// input is `input` (closed after writing), its output goes nowhere.
int spawn_daemon(const std::vector<std::string>& argv, const std::string& input) {
  int in_pipe[2];
  // O_CLOEXEC keeps the write end out of the daemon after exec, so closing it here ends the
  // daemon's input; dup2 onto descriptor 0 clears the flag for the read end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // PR_SET_PDEATHSIG has no effect if the parent died before the call, and comparing getppid
    // with the pid saved before fork catches that case.
    if (::getppid() != parent) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(in_pipe[0], 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  std::size_t done = 0;
  while (done < input.size()) {
    // Writes may be partial, so the loop resumes at the offset; an error or a zero write stops it
    // and leaves the rest unwritten.
    const ssize_t n = ::write(in_pipe[1], input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in_pipe[1]);
  return pid;
}

void stop(int& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // Resetting to -1 turns a second call into a no-op.
  pid = -1;
}

bool exited(int pid) {
  int status = 0;
  // With WNOHANG, waitpid returns the pid only for a child that has ended, and reaps it; 0 means
  // the child still runs.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

bool can_connect(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most sizeof(sun_path) - 1 bytes are copied, so the zero-initialised address keeps its
  // terminator.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Polls `ready` every 20 ms; a daemon that never gets ready fails the test run after 30 s.
template <class F>
void wait_until(F ready, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string("timed out: ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ProcessResult gdbus(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/gdbus", "call", "--session"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

}  // namespace

PrivateKeyring::PrivateKeyring() {
  home_ = dir_ / "home";
  runtime_ = dir_ / "run";
  std::filesystem::create_directories(home_ + "/.config");
  std::filesystem::create_directories(home_ + "/.local/share");
  std::filesystem::create_directories(runtime_);
  ::chmod(runtime_.c_str(), 0700);

  ::setenv("HOME", home_.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home_ + "/.local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1);
  // With a display the keyring would open a password window for a locked item and wait forever.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");

  // A session bus without service folders: nothing can be started on demand, so only the keyring
  // started here ever answers, and no daemon outlives the test by being activated late.
  const std::string socket = dir_ / "bus";
  // The same address goes into the bus configuration and, once the bus answers, into
  // DBUS_SESSION_BUS_ADDRESS.
  bus_address_ = "unix:path=" + socket;
  const std::string config = dir_ / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>" + bus_address_ + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");
  bus_pid_ = spawn_daemon({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork"}, "");
  // Stops waiting as soon as the bus dies rather than after 30 s, and the check below then tells a
  // dead bus from a ready one.
  wait_until([&] { return can_connect(socket) || exited(bus_pid_); }, "dbus-daemon");
  if (!can_connect(socket)) throw std::runtime_error("dbus-daemon did not start");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);

  start_keyring(false);
}

PrivateKeyring::~PrivateKeyring() {
  // The bus is left to die with the process: a library still connected to it would end the
  // process on seeing it close.
  stop(keyring_pid_);
}

void PrivateKeyring::start_keyring(bool replace) {
  std::vector<std::string> argv = {"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock",
                                   "--components=secrets"};
  // --replace goes right after the program path, and the new daemon takes org.freedesktop.secrets
  // over from the running one.
  if (replace) argv.insert(argv.begin() + 1, "--replace");
  const int old_pid = keyring_pid_;
  // The password goes in on standard input, which --unlock reads to unlock the login collection.
  keyring_pid_ = spawn_daemon(argv, password);
  if (old_pid > 0) ::waitpid(old_pid, nullptr, 0);  // the replaced daemon leaves on its own
  wait_for_owner(keyring_pid_);
}

void PrivateKeyring::wait_for_owner(int pid) const {
  // For pid 4242 the reply reads (uint32 4242,); matching the new pid means the name belongs to
  // this daemon and not to a replaced one that is still leaving.
  const std::string expected = "(uint32 " + std::to_string(pid) + ",)";
  wait_until(
      [&] {
        const auto r = gdbus({"-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                              "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets"});
        return r.status == 0 && r.out.find(expected) != std::string::npos;
      },
      "gnome-keyring-daemon");
  // The login collection exists once the daemon has unlocked it with the password.
  wait_until([&] { return gdbus({"-d", "org.freedesktop.secrets", "-o", login_collection, "-m",
                                 "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection",
                                 "Locked"})
                              .status == 0; },
             "login collection");
}

void PrivateKeyring::lock() {
  const auto r = gdbus({"-d", "org.freedesktop.secrets", "-o", "/org/freedesktop/secrets", "-m",
                        "org.freedesktop.Secret.Service.Lock", std::string("['") + login_collection + "']"});
  // Succeeds only when the call exits 0 and a fresh query then reports the collection locked.
  if (r.status != 0 || !locked()) throw std::runtime_error("could not lock the keyring: " + r.err);
}

void PrivateKeyring::unlock() {
  // Unlocks by replacing the daemon with one that unlocks the login collection with the password
  // again.
  start_keyring(true);
  if (locked()) throw std::runtime_error("could not unlock the keyring");
}

bool PrivateKeyring::locked() const {
  const auto r = gdbus({"-d", "org.freedesktop.secrets", "-o", login_collection, "-m",
                        "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Locked"});
  // Any "true" in the reply counts as locked, and empty output reads as unlocked.
  return r.out.find("true") != std::string::npos;
}

ProcessResult PrivateKeyring::lookup(const std::string& account) const {
  // Items are matched by the fixed service attribute and the account, and the result goes back
  // unchecked for the test to inspect.
  return run_process({"/usr/bin/secret-tool", "lookup", "service", service, "account", account});
}

void PrivateKeyring::clear(const std::string& account) const {
  run_process({"/usr/bin/secret-tool", "clear", "service", service, "account", account});
}

int PrivateKeyring::item_count(const std::string& account) const {
  const auto r = run_process({"/usr/bin/secret-tool", "search", "--all", "service", service, "account", account});
  int count = 0;
  // Each found item starts a line with "[/" and its object path; the two streams are joined with a
  // newline so a header counts in whichever stream carries it.
  std::istringstream lines(r.out + "\n" + r.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[/")) ++count;
  }
  return count;
}

PrivateKeyring& keyring() {
  // One keyring per process, built on the first call; its constructor changes HOME, the XDG
  // folders and the session bus address for the whole process, so later tests share them.
  static PrivateKeyring instance;
  return instance;
}

}  // namespace quillo::test
