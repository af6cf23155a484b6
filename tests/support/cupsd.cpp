/*
 * Runs a private CUPS scheduler inside a temporary folder for one test and drives it through the
 * standard CUPS client programs. The constructor writes both configuration files, starts cupsd in
 * the foreground as a child, and returns only after lpstat reports it running and the default
 * queue exists. Each client call carries CUPS_SERVER set to the private socket, so clients reach
 * no other scheduler. pause and resume keep paused_, which the destructor reads.
 */
#include "tests/support/cupsd.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillo::test {
namespace fs = std::filesystem;

bool Cupsd::available() { return ::access(daemon, X_OK) == 0; }

std::string Cupsd::skip_reason() {
  return std::string(daemon) + " is not installed (Debian packages cups, cups-client, cups-bsd)";
}

Cupsd::Cupsd(const std::string& queue) {
  const std::string b = dir_.path();
  // lp runs the scheduler's filters as user lp, which must be able to walk into the folder.
  ::chmod(b.c_str(), 0755);
  // Each folder named in cups-files.conf must exist before cupsd starts, and mode 0755 lets user
  // lp enter it.
  for (const char* sub : {"etc", "etc/ppd", "spool", "cache", "state", "log", "tmp", "run"}) {
    fs::create_directories(b + "/" + sub);
    ::chmod((b + "/" + sub).c_str(), 0755);
  }
  write_file(b + "/etc/cups-files.conf",
             "ServerRoot " + b + "/etc\n"
             "RequestRoot " + b + "/spool\n"
             "CacheDir " + b + "/cache\n"
             "StateDir " + b + "/state\n"
             "TempDir " + b + "/tmp\n"
             "AccessLog " + b + "/log/access_log\n"
             "ErrorLog " + b + "/log/error_log\n"
             "PageLog " + b + "/log/page_log\n"
             "FileDevice Yes\n"
             "SystemGroup root\n"
             "User lp\n"
             "Group lp\n");
  write_file(b + "/etc/cupsd.conf",
             "Listen " + b + "/run/cups.sock\n"
             "Browsing No\n"
             "WebInterface No\n"
             "DefaultAuthType None\n"
             "LogLevel warn\n"
             "<Location />\n"
             "  Order allow,deny\n"
             "  Allow all\n"
             "</Location>\n"
             "<Policy default>\n"
             "  <Limit All>\n"
             "    Order deny,allow\n"
             "  </Limit>\n"
             "</Policy>\n");
  child_.emplace(std::vector<std::string>{daemon, "-f", "-s", b + "/etc/cups-files.conf", "-c", b + "/etc/cupsd.conf"},
                 with_env(env()));
  // Polls every 20 ms for up to 30 s; a scheduler that never answers throws with lpstat's last
  // output.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    // lpstat -r exits 0 either way; only its text tells.
    const auto r = run_process({"/usr/bin/lpstat", "-r"}, with_env(env()));
    if (r.out == "scheduler is running\n") break;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the private cupsd did not start: " + r.out + r.err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  add_queue(queue, true);
}

Cupsd::~Cupsd() {
  if (!child_) return;
  // A stopped process does not act on SIGTERM until it is continued, so without SIGCONT the wait
  // below would not return.
  if (paused_) ::kill(child_->pid(), SIGCONT);
  ::kill(child_->pid(), SIGTERM);
  child_->wait();
}

EnvChanges Cupsd::env() const { return {{"CUPS_SERVER", socket()}}; }

ProcessResult Cupsd::client(const std::vector<std::string>& argv) const {
  auto r = run_process(argv, with_env(env()));
  // Any nonzero exit throws with the program's path and its standard error, so callers need not
  // check the status.
  if (r.status != 0) throw std::runtime_error(argv.at(0) + " failed: " + r.err);
  return r;
}

void Cupsd::add_queue(const std::string& queue, bool make_default) const {
  // With -E the queue is enabled and accepts jobs; the file URI lets jobs finish without a
  // printer, which FileDevice Yes allows.
  client({"/usr/sbin/lpadmin", "-p", queue, "-E", "-v", "file:///dev/null"});
  if (make_default) client({"/usr/sbin/lpadmin", "-d", queue});
}

std::size_t Cupsd::accepted_jobs(const std::string& queue) const {
  const auto r = client({"/usr/bin/lpstat", "-W", "all", "-o", queue});
  // lpstat -o prints one line per job, so counting newlines gives the count; -W all includes
  // completed jobs.
  return static_cast<std::size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
}

std::vector<std::string> Cupsd::spooled_files() const {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir_ / "spool")) {
    const std::string name = e.path().filename().string();
    // Keeps names such as d00001-001 and skips a bare "d" and every spool file whose name starts
    // with any other letter.
    if (name.size() > 1 && name[0] == 'd') out.push_back(e.path().string());
  }
  // Directory order is unspecified, so sorting gives callers a stable order.
  std::sort(out.begin(), out.end());
  return out;
}

void Cupsd::reject(const std::string& queue) const { client({"/usr/sbin/cupsreject", queue}); }

void Cupsd::accept(const std::string& queue) const { client({"/usr/sbin/cupsaccept", queue}); }

void Cupsd::pause() {
  ::kill(child_->pid(), SIGSTOP);
  paused_ = true;
}

void Cupsd::resume() {
  ::kill(child_->pid(), SIGCONT);
  paused_ = false;
}

}  // namespace quillo::test
