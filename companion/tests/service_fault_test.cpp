// Services that misbehave on the wire: an answer cut off in the middle of its body, a 200
// with an empty body, an answer held past curl's 45-second limit. `download`, `check`,
// `print` and `sync` each end with a clear message and store nothing they should not.

#include "common/sha256.hpp"
#include "issue_pdf.hpp"
#include "tests/support/cupsd.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/png_builder.hpp"
#include "tests/support/process.hpp"
#include "tests/support/quillo_print_env.hpp"
#include "tests/support/stand_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quillo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::Child;
using test::ProcessOptions;
using test::StandIn;
using test::TempDir;

constexpr const char* kKey = "fault-key_1";

const std::string kCurlFailedSync =
    "Quillo: Display upload result is uncertain. It may have been accepted; automatic retry is stopped. Check TRMNL "
    "before resetting the pending sync\n";
const std::string kUploaded =
    R"({"issue":"A1","message":"Uploaded to TRMNL. The physical screen updates on its next Wi-Fi refresh; this is not a )"
    R"(device-display acknowledgment.","state":"uploaded"})"
    "\n";

// An answer that announces `length` body bytes, sends `sent` of them and closes the connection.
json cut_mid_body(const std::string& sent, std::size_t length, const std::string& type) {
  return {{"action", "garbage"},
          {"body", "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(length) +
                       "\r\nConnection: close\r\n\r\n" + sent}};
}

// Regular files anywhere under `dir`.
std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(e.path().string());
  }
  return out;
}

class ServiceFault : public ::testing::Test {
 protected:
  void SetUp() override {
    QUILLO_REQUIRE_CUPSD();
    cups.emplace();
  }

  ProcessOptions quillo_options(const TempDir& home) const {
    service.write_curlrc(home.path());
    ProcessOptions o = test::service_options(home.path(), service, kKey, *cups);
    test::curlrc_only(o);
    return o;
  }
  std::vector<std::string> command(const std::string& name) const {
    if (name == "print") return {test::quillo_print_bin, "print", "--printer", "Office_Laser"};
    return {test::quillo_print_bin, name};
  }

  ProcessOptions sync_options(const TempDir& home, const std::string& address) const {
    service.write_curlrc(home.path());
    return test::sync_options(home.path(), address);
  }
  std::vector<std::string> sync_command(const std::string& frame_path) const {
    return {test::quillo_print_bin, "sync", "--image", frame_path, "--issue", "A1", "--width", "800", "--height", "480"};
  }

  StandIn service{kKey};
  std::optional<test::Cupsd> cups;
  TempDir tmp;
};

// Every answer ends download, check and print alike with its message, before anything is
// stored: no PDF, no download record, no marker, no receipt, no job.
TEST_F(ServiceFault, CutAndEmptyAnswersStoreNothing) {
  struct Case {
    const char* name;
    json control;
    std::string message;  // the error line after "Quillo: ", or its start when `prefix`
    bool prefix = false;
  };
  const json manifest = test::manifest_answer("A1", 2);
  const json pdf = test::sample_answer("A1", 2);
  const std::string pdf_start = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  const Case cases[] = {
      {"manifest cut mid-body",
       {{"manifest", {cut_mid_body(R"({"enabled":true,"issue":{"id":"A)", 200, "application/json")}}},
       "Quillo request failed: curl: (", true},
      {"PDF cut mid-body", {{"manifest", {manifest}}, {"pdf", {cut_mid_body(pdf_start, 50000, "application/pdf")}}},
       "Quillo request failed: curl: (", true},
      {"second manifest cut mid-body",
       {{"manifest", {manifest, cut_mid_body(R"({"enabled":tr)", 60, "application/json")}}, {"pdf", {pdf}}},
       "Quillo request failed: curl: (", true},
      {"manifest 200 with an empty body", {{"manifest", {{{"status", 200}, {"body", ""}}}}},
       "[json.exception.parse_error.101] parse error at line 1, column 1: ", true},
      {"PDF 200 with an empty body", {{"manifest", {manifest}}, {"pdf", {{{"status", 200}, {"body", ""}}}}},
       validate_pdf("").error()},
      {"second manifest 200 with an empty body",
       {{"manifest", {manifest, {{"status", 200}, {"body", ""}}}}, {"pdf", {pdf}}},
       "[json.exception.parse_error.101]", true},
  };
  for (const auto& c : cases) {
    for (const char* name : {"download", "check", "print"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + name);
      TempDir home;
      service.program(c.control);
      const auto r = test::run_process(command(name), quillo_options(home));
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      ASSERT_TRUE(r.err.starts_with("Quillo: ") && r.err.ends_with("\n")) << r.err;
      const std::string message = r.err.substr(8, r.err.size() - 9);
      if (c.prefix) {
        EXPECT_TRUE(message.starts_with(c.message)) << message;
      } else {
        EXPECT_EQ(message, c.message);
      }
      // Nothing but the network settings the test wrote.
      EXPECT_EQ(files_under(home / ".config"), std::vector<std::string>{home / ".config/quillo/network.conf"});
    }
  }
  EXPECT_EQ(cups->accepted_jobs(), 0u);
}

// The webhook's answer: a 200 whose body is cut off is not a success (curl failed, so the
// upload may or may not have been taken), and a 200 with no body is one.
TEST_F(ServiceFault, WebhookAnswersCutOrEmpty) {
  const std::string frame = test::frame_png(800, 480);
  const std::string frame_path = tmp / "frame.png";
  test::write_file(frame_path, frame);
  struct Case {
    const char* name;
    json answer;
    bool uploaded;
  };
  const Case cases[] = {
      {"200 cut mid-body", cut_mid_body(R"({"message":"o)", 100, "application/json"), false},
      {"200 with an empty body", {{"status", 200}, {"body", ""}}, true},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string address = test::trmnl_webhook("fault-" + std::to_string(row++));
    const std::string dir = test::display_dir(home.path(), address);
    service.program({{"webhook", json::array({c.answer})}});
    const auto r = test::run_process(sync_command(frame_path), sync_options(home, address));
    EXPECT_TRUE(fs::exists(dir + "/last-attempt.json"));
    if (c.uploaded) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, kUploaded);
      EXPECT_FALSE(fs::exists(dir + "/pending-sync.json"));
      EXPECT_EQ(json::parse(test::read_file(dir + "/last-synced.json"))["httpStatus"], 200);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, kCurlFailedSync);
      EXPECT_TRUE(fs::exists(dir + "/pending-sync.json"));
      EXPECT_FALSE(fs::exists(dir + "/last-synced.json"));
    }
  }
}

// SLOW: waits out curl's 45-second limit once (about 45 s), download, print and sync at once.
// Each answer is held for 50 seconds.
TEST_F(ServiceFault, SlowAnswersStopAtTheFortyFiveSecondLimit) {
  const json manifest = test::manifest_answer("A1", 2);
  const json pdf = test::sample_answer("A1", 2);
  json held_manifest = manifest;
  held_manifest["delay"] = 50;
  json held_pdf = pdf;
  held_pdf["delay"] = 50;
  // download: the second manifest is held (the PDF is already in memory then); print: the PDF.
  // The answer lists are shared, so download runs first to take its entries.
  const std::string frame = test::frame_png(800, 480);
  const std::string frame_path = tmp / "frame.png";
  test::write_file(frame_path, frame);
  TempDir download_home, print_home, sync_home;
  const std::string address = test::trmnl_webhook("fault-slow");

  service.program({{"manifest", {manifest, held_manifest}}, {"pdf", {pdf}},
                   {"webhook", json::array({{{"status", 200}, {"delay", 50}}})}});
  Child download(command("download"), quillo_options(download_home));
  service.wait_for_requests(3);  // manifest, PDF, and the held manifest
  Child sync(sync_command(frame_path), sync_options(sync_home, address));
  service.wait_for_requests(4);
  service.program({{"manifest", {manifest}}, {"pdf", {held_pdf}},
                   {"webhook", json::array({{{"status", 200}, {"delay", 50}}})}});
  Child print(command("print"), quillo_options(print_home));

  const std::regex timed_out(
      R"(Quillo: Quillo request failed: curl: \(28\) Operation timed out after 4[5-9]\d{3} milliseconds with 0 bytes received\n\n)");
  for (auto* child : {&download, &print}) {
    const auto r = child->wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, timed_out)) << r.err;
  }
  EXPECT_EQ(files_under(download_home / ".config"), std::vector<std::string>{download_home / ".config/quillo/network.conf"});
  EXPECT_EQ(files_under(print_home / ".config"), std::vector<std::string>{print_home / ".config/quillo/network.conf"});
  EXPECT_EQ(cups->accepted_jobs(), 0u);

  // curl gave up without an answer: the upload may have been taken, so the marker stays.
  const auto r = sync.wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kCurlFailedSync);
  const std::string dir = test::display_dir(sync_home.path(), address);
  EXPECT_TRUE(fs::exists(dir + "/pending-sync.json"));
  EXPECT_TRUE(fs::exists(dir + "/last-attempt.json"));
  EXPECT_FALSE(fs::exists(dir + "/last-synced.json"));
}

}  // namespace
}  // namespace quillo
