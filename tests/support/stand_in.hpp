#pragma once
// The HTTPS stand-in for the Quillo web service and TRMNL's image webhook
// (tools/quillo-demo-service), run by a test in a folder of its own.

#include "tests/support/process.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quillo::test {

class StandIn {
 public:
  // Starts the service and waits until it listens. `token` is the delivery key it expects
  // on the Quillo routes (handed over in its environment); without one those routes answer 401.
  explicit StandIn(std::optional<std::string> token = std::nullopt);
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;
  ~StandIn();  // stops the service (SIGTERM) and removes its folder

  int port() const { return port_; }
  // "https://127.0.0.1:PORT"; the certificate also covers localhost, quillo.news and trmnl.com.
  std::string origin() const;
  // The throwaway authority's certificate, for curl's cacert / CURL_CA_BUNDLE.
  std::string ca_path() const;
  const std::string& folder() const { return dir_.path(); }
  int pid() const { return child_->pid(); }

  // Writes HOME/.config/quillo/network.conf, Quillo's own network settings, so that the real
  // curl trusts the stand-in and reaches it for https://trmnl.com and https://quillo.news
  // (connect-to lines and cacert). curl never reads ~/.curlrc for Quillo.
  void write_curlrc(const std::string& home) const;

  // Replaces the control program; the answer lists start again from their first entry,
  // even when the program is the same as before.
  // Format: {"manifest": [answer...], "pdf": [answer...], "webhook": [answer...],
  //          "checkAuth": true}; each list is consumed one entry per request and its last
  // entry repeats. An answer: {"status": 200, "json": value | "body": text |
  // "bodyFile": path | "sample": {"issue","pages","bytes","seed","width","height"},
  // "contentType": text, "location": url, "headers": {..}, "delay": seconds,
  // "action": "respond" | "cut" | "garbage", "etag": text, "lastModified": text}.
  // "validators": true (default) | false | "etag" | "last-modified" chooses what a PDF
  // answer carries; a matching If-None-Match or If-Modified-Since then gets 304.
  void program(const nlohmann::json& control) const;

  // Logged requests, oldest first: {"seq","time","method","path","route","auth",
  // "headers","bodyBytes","answer"[,"query"][,"upload","bodySha256"]}. "auth" is
  // "valid", "invalid", "missing" or "unconfigured"; the Authorization value is redacted.
  std::vector<nlohmann::json> requests() const;
  std::vector<nlohmann::json> requests(const std::string& route) const;
  // Waits until at least `count` requests are logged; throws after `timeout`.
  std::vector<nlohmann::json> wait_for_requests(std::size_t count,
                                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // PDF answers of the pdf route so far: {"transfers": 200 answers, "bytes": their body
  // bytes, "notModified": 304 answers}.
  nlohmann::json pdf_served() const;

  // The body of a logged POST.
  std::string upload(const nlohmann::json& request) const;

 private:
  TempDir dir_;
  std::optional<Child> child_;
  int port_ = 0;
};

// A manifest answer for the Quillo stand-in.
nlohmann::json manifest_answer(const std::string& issue, std::optional<unsigned> page_count = std::nullopt,
                               bool enabled = true);
// A sample issue PDF answer (see tools/sample_issue.hpp).
nlohmann::json sample_answer(const std::string& issue, unsigned pages, std::size_t bytes = 0);

}  // namespace quillo::test
