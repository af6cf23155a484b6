/*
 * Runs the quillo-demo-service tool as a Child inside a TempDir and talks to it only through files
 * in DIR/service. It waits for the port file, writes control.json to program the answers, and
 * reads back requests.jsonl, pdf-served.json and the saved request bodies. The destructor sends
 * SIGTERM and waits before dir_ is removed, because members are destroyed only after the
 * destructor body runs.
 */
#include "tests/support/stand_in.hpp"

#include "tests/support/paths.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quillo::test {
namespace fs = std::filesystem;

StandIn::StandIn(std::optional<std::string> token) {
  EnvChanges env;
  // A nullopt token removes QUILLO_DEMO_TOKEN from the child's environment, so a value inherited
  // from the test's own environment is never used.
  env["QUILLO_DEMO_TOKEN"] = token;
  const std::string state = dir_ / "service";
  child_.emplace(std::vector<std::string>{tools_dir + "/quillo-demo-service", "--state", state},
                 with_env(env));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The service writes the port file through a rename only after binding, so the file's existence
  // means the port is bound and its text is complete. The loop polls every 10 ms for up to 30 s.
  while (!fs::exists(state + "/port")) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the stand-in did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  port_ = std::stoi(read_file(state + "/port"));
}

StandIn::~StandIn() {
  if (child_) {
    ::kill(child_->pid(), SIGTERM);
    child_->wait();
  }
}

std::string StandIn::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::string StandIn::ca_path() const { return dir_ / "service/ca.pem"; }

void StandIn::write_curlrc(const std::string& home) const {
  const std::string p = std::to_string(port_);
  std::filesystem::create_directories(home + "/.config/quillo");
  // The connect-to lines send port 443 of both host names to the local port, and cacert makes curl
  // trust the service's throwaway authority.
  write_file(home + "/.config/quillo/network.conf", "cacert = \"" + ca_path() + "\"\n" +
                                    "connect-to = \"trmnl.com:443:127.0.0.1:" + p + "\"\n" +
                                    "connect-to = \"quillo.news:443:127.0.0.1:" + p + "\"\n");
}

void StandIn::program(const nlohmann::json& control) const {
  const std::string path = dir_ / "service/control.json";
  // Write and rename mean the service never reads a half-written program. The service compares the
  // file's inode as well as its text, so a renamed-in file restarts the answer lists.
  write_file(path + ".part", control.dump());
  fs::rename(path + ".part", path);
}

std::vector<nlohmann::json> StandIn::requests() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_ / "service/requests.jsonl", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  // Only whole lines: the service may be writing the next one.
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

std::vector<nlohmann::json> StandIn::requests(const std::string& route) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    // Entries without a route compare as "".
    if (r.value("route", "") == route) out.push_back(std::move(r));
  }
  return out;
}

// Rereads the whole log every 10 ms and returns as soon as at least `count` entries exist, so it
// may return more than `count`.
std::vector<nlohmann::json> StandIn::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto all = requests();
    if (all.size() >= count) return all;
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the stand-in saw " + std::to_string(all.size()) + " requests, not " +
                               std::to_string(count));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

nlohmann::json StandIn::pdf_served() const {
  const std::string path = dir_ / "service/pdf-served.json";
  // The service writes this file only after its first PDF answer; until then, zeros in the same
  // shape are returned.
  if (!fs::exists(path)) return {{"bytes", 0}, {"notModified", 0}, {"transfers", 0}};
  return nlohmann::json::parse(read_file(path));
}

std::string StandIn::upload(const nlohmann::json& request) const {
  // "upload" holds the path where the service saved the body. at() throws for entries without one,
  // which is every method other than POST and PUT.
  return read_file(request.at("upload").get<std::string>());
}

nlohmann::json manifest_answer(const std::string& issue, std::optional<unsigned> page_count, bool enabled) {
  // Example: manifest_answer("i1", 3) gives {"json": {"enabled": true, "issue": {"id": "i1",
  // "pageCount": 3}}}; without page_count, pageCount is left out.
  nlohmann::json body = {{"enabled", enabled}, {"issue", {{"id", issue}}}};
  if (page_count) body["issue"]["pageCount"] = *page_count;
  return {{"json", body}};
}

nlohmann::json sample_answer(const std::string& issue, unsigned pages, std::size_t bytes) {
  nlohmann::json sample = {{"issue", issue}, {"pages", pages}};
  // A bytes value of 0 leaves out "bytes", so the service uses its default size.
  if (bytes > 0) sample["bytes"] = bytes;
  return {{"sample", sample}};
}

}  // namespace quillo::test
