#include "service.hpp"
#include "network_settings.hpp"

#include "common/sha256.hpp"
#include "common/state_layout.hpp"
#include "issue_pdf.hpp"
#include "process.hpp"
#include "tests/support/paths.hpp"
#include "tests/support/process.hpp"
#include "tests/support/stand_in.hpp"
#include "tools/sample_issue.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <sys/file.h>

#include <fcntl.h>

#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <tuple>
#include <thread>

namespace quillo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ProcessResult;
using test::StandIn;

// ---- the process runner ----

TEST(RunProgram, FeedsInputAndCollectsBothStreamsWhole) {
  // More output than a pipe holds, on both streams, while the input is still being written.
  const std::string input(300000, 'x');
  auto r = run_program("/bin/sh", {"-c", "head -c 200000 /dev/zero; head -c 100000 /dev/zero >&2; wc -c"}, input);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), 200000u + std::to_string(input.size()).size() + 1);
  EXPECT_EQ(r->err.size(), 100000u);

  r = run_program("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, ErrorOutput::discard);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->success());
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->code, 3);
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "");

  r = run_program("/bin/sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->exited);
  EXPECT_EQ(r->code, SIGTERM);
}

TEST(RunProgram, ReportsAProgramThatCannotStart) {
  auto r = run_program("/nonexistent/program", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, ProcessFailure::Stage::start);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  // A relative name is not looked up in PATH.
  r = run_program("sh", {"-c", "true"});
  ASSERT_FALSE(r);
}

TEST(RunProgram, KillsAChildPastItsLimits) {
  RunLimits limits;
  limits.time = std::chrono::seconds(1);
  // Still writing, or silent with its output closed: both are ended at the time limit.
  for (const char* script : {"sleep 30", "exec >&- 2>&-; sleep 30"}) {
    auto r = run_program("/bin/sh", {"-c", script}, {}, ErrorOutput::collect, limits);
    ASSERT_FALSE(r) << script;
    EXPECT_EQ(r.error().stage, ProcessFailure::Stage::time_limit) << script;
    EXPECT_EQ(r.error().message, "did not finish within 1 seconds");
  }
  limits = {};
  limits.output = 1 << 20;
  auto r = run_program("/bin/sh", {"-c", "head -c 3000000 /dev/zero; sleep 30"}, {}, ErrorOutput::collect, limits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, ProcessFailure::Stage::output_limit);
  EXPECT_EQ(r.error().message, "wrote more than 1048576 bytes");
  // Exactly at the limit is fine.
  r = run_program("/usr/bin/head", {"-c", "1048576", "/dev/zero"}, {}, ErrorOutput::collect, limits);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1048576u);
}

// ---- the stand-in's webhook role, as the display tests rely on it ----

TEST(StandIn, WebhookAnswersAsProgrammedAndKeepsEachUpload) {
  StandIn service;
  test::TempDir home;
  service.write_curlrc(home.path());
  service.program({{"webhook",
                    {{{"status", 422}}, {{"status", 301}, {"location", "https://trmnl.com/elsewhere"}},
                     {{"action", "cut"}}, {{"action", "garbage"}}, {{"delay", 0.2}, {"status", 204}}}}});
  test::ProcessOptions o;
  o.env = {{"HOME", home.path()}};
  const std::pair<std::string, bool> expected[] = {{"422", true}, {"301", true}, {"000", false}, {"000", false}, {"204", true}};
  int i = 0;
  for (const auto& [status, curl_ok] : expected) {
    const std::string body = "PNG" + std::to_string(i++);
    const auto r = test::run_process({"/usr/bin/curl", "--config", home / ".config/quillo/network.conf", "--silent",
                                      "--max-redirs", "0", "--output", "/dev/null",
                                      "--write-out", "%{http_code}", "-H", "Content-Type: image/png", "--data-binary",
                                      body, "https://trmnl.com/api/custom_plugins/x"},
                                     o);
    EXPECT_EQ(r.out, status);
    EXPECT_EQ(r.status == 0, curl_ok) << status;
  }
  const auto log = service.requests("webhook");
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[0]["path"], "/api/custom_plugins/x");
  EXPECT_EQ(log[0]["headers"]["Content-Type"], "image/png");
  EXPECT_EQ(service.upload(log[4]), "PNG4");
}

// ---- pure rules ----

TEST(ServiceRules, BaseUrlAndKey) {
  EXPECT_TRUE(valid_base_url("https://quillo.news"));
  EXPECT_TRUE(valid_base_url("https://a"));
  EXPECT_TRUE(valid_base_url("https://"));  // the length rule counts bytes only
  EXPECT_FALSE(valid_base_url("https:/"));
  EXPECT_FALSE(valid_base_url("http://quillo.news"));
  EXPECT_FALSE(valid_base_url("HTTPS://quillo.news"));
  EXPECT_FALSE(valid_base_url("https://quillo.news\n"));
  EXPECT_FALSE(valid_base_url("https://quillo.news\r"));
  EXPECT_FALSE(valid_base_url("https://quillo\".news"));

  EXPECT_TRUE(valid_key("aZ09._~+/=-"));
  EXPECT_TRUE(valid_key(std::string(1024, 'k')));
  EXPECT_FALSE(valid_key(std::string(1025, 'k')));
  EXPECT_FALSE(valid_key(""));
  EXPECT_FALSE(valid_key("a b"));
  EXPECT_FALSE(valid_key("a:b"));
  EXPECT_FALSE(valid_key("a\"b"));
  EXPECT_FALSE(valid_key("a\nheader = x"));
  EXPECT_FALSE(valid_key("\xC3\xA9"));
}

TEST(ServiceRules, RequestUrlArgumentsAndConfiguration) {
  EXPECT_EQ(request_url("https://q.example", "/api/print/latest"), "https://q.example/api/print/latest");
  EXPECT_EQ(request_url("https://q.example/", "/api/print/latest"), "https://q.example/api/print/latest");
  EXPECT_EQ(request_url("https://q.example//", "/api/print/latest/pdf"), "https://q.example/api/print/latest/pdf");
  EXPECT_EQ(http_arguments("https://q.example/api/print/latest"),
            (std::vector<std::string>{"-q", "--fail-with-body", "--silent", "--show-error", "--max-time", "45",
                                      "--no-location", "--max-redirs", "0", "--proto", "=https", "--proto-redir",
                                      "=https", "--no-verbose", "--stderr", "/dev/stderr", "--config", "-",
                                      "https://q.example/api/print/latest"}));
  EXPECT_EQ(http_config("k3y", 1048576), "header = \"Authorization: Bearer k3y\"\ngloboff\nmax-filesize = 1048576\n");
}

TEST(ServiceRules, ManifestReading) {
  struct Case {
    const char* body;
    bool enabled;
    std::optional<std::string> issue;
    std::optional<std::uint64_t> pages;
  };
  const Case cases[] = {
      {R"({"enabled":true,"issue":{"id":"A1","pageCount":2}})", true, "A1", 2},
      {R"({"enabled":true})", true, std::nullopt, std::nullopt},
      {R"({"enabled":"true","issue":{"id":"A1"}})", false, "A1", std::nullopt},
      {R"({"enabled":1,"issue":{"id":"A1"}})", false, "A1", std::nullopt},
      {R"({"issue":{"id":"A1"}})", false, "A1", std::nullopt},
      {R"({"enabled":true,"issue":"A1"})", true, std::nullopt, std::nullopt},
      {R"({"enabled":true,"issue":{"id":7}})", true, std::nullopt, std::nullopt},
      {R"({"enabled":true,"issue":{"id":"A1","pageCount":2.0}})", true, "A1", std::nullopt},
      {R"({"enabled":true,"issue":{"id":"A1","pageCount":"2"}})", true, "A1", std::nullopt},
      {R"({"enabled":true,"issue":{"id":"A1","pageCount":-1}})", true, "A1", std::nullopt},
      {R"({"enabled":true,"issue":{"id":"A1","pageCount":2e0}})", true, "A1", std::nullopt},
      {R"({"enabled":true,"issue":{"id":"A1","pageCount":0}})", true, "A1", 0},
      {R"([true])", false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = read_manifest(c.body);
    ASSERT_TRUE(m) << c.body;
    EXPECT_EQ(m->enabled, c.enabled) << c.body;
    EXPECT_EQ(m->issue, c.issue) << c.body;
    EXPECT_EQ(m->page_count, c.pages) << c.body;
  }
  EXPECT_FALSE(read_manifest("<html>"));
  EXPECT_FALSE(read_manifest(""));
}

TEST(ServiceRules, IssueIdentifiers) {
  EXPECT_TRUE(valid_issue_id(std::string(160, 'a')));
  EXPECT_FALSE(valid_issue_id(std::string(161, 'a')));
  EXPECT_FALSE(valid_issue_id(""));
  EXPECT_TRUE(valid_issue_id("2026-12-15_morning"));
  for (const char* bad : {"a/b", "..", "../x", "a.b", "a b", "\xC3\xA9"}) {
    EXPECT_FALSE(valid_issue_id(bad)) << bad;
    EXPECT_FALSE(valid_issue_characters(bad)) << bad;
  }
  EXPECT_TRUE(valid_issue_characters(std::string(161, 'a')));
}

TEST(ServiceRules, ConditionalPdfConfiguration) {
  const std::string write_out;  // every request adds its own (see the answers below)
  PdfValidator v{"A1", "\"abc\"", "Tue, 15 Dec 2026 10:00:00 GMT", std::string(64, 'a'), 2, std::nullopt};
  EXPECT_EQ(pdf_config("k3y", std::nullopt), http_config("k3y", max_issue_pdf_bytes) + write_out);
  // The ETag wins; its quotes are escaped for curl.
  EXPECT_EQ(pdf_config("k3y", v), http_config("k3y", max_issue_pdf_bytes) + "header = \"If-None-Match: \\\"abc\\\"\"\n" + write_out);
  v.etag.clear();
  EXPECT_EQ(pdf_config("k3y", v),
            http_config("k3y", max_issue_pdf_bytes) + "header = \"If-Modified-Since: Tue, 15 Dec 2026 10:00:00 GMT\"\n" + write_out);

  for (const char* good : {"\"abc\"", "W/\"abc\"", "\"\"", "\"a/b:c\""}) EXPECT_TRUE(valid_etag(good)) << good;
  for (const char* bad : {"abc", "\"a\"b\"", "\"a b\"", "\"a\nb\"", "\"", "w/\"a\""}) EXPECT_FALSE(valid_etag(bad)) << bad;
  EXPECT_FALSE(valid_etag("\"" + std::string(255, 'a') + "\""));
  EXPECT_TRUE(valid_http_date("Tue, 15 Dec 2026 10:00:00 GMT"));
  for (const char* bad : {"", "a\"b", "a\\b", "a\rb"}) EXPECT_FALSE(valid_http_date(bad)) << bad;
}

TEST(ServiceRules, ConditionalPdfAnswerAndValidatorRecord) {
  struct Case {
    std::string out;
    std::optional<PdfAnswer> expected;
  };
  const Case cases[] = {
      {"%PDF\n\n\n200 quillo\n\n\"e\"\nTue, 15 Dec 2026 10:00:00 GMT\n",
       PdfAnswer{"%PDF\n\n", 200, "", "\"e\"", "Tue, 15 Dec 2026 10:00:00 GMT"}},
      {"\n304 quillo\n\n\n\n", PdfAnswer{"", 304, "", "", ""}},
      {"moved\n302 quillo\nhttp://elsewhere.example/x\n\n\n", PdfAnswer{"moved", 302, "http://elsewhere.example/x", "", ""}},
      {"%PDF\n200 quillo\n\n\n", std::nullopt},       // a line short
      {"%PDF\n200 quillo-x\n\n\n\n", std::nullopt},  // no mark
      {"%PDF\n2x0 quillo\n\n\n\n", std::nullopt},    // no status
      {"%PDF", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = split_pdf_answer(c.out);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.out;
    if (!got) continue;
    EXPECT_EQ(got->body, c.expected->body);
    EXPECT_EQ(got->status, c.expected->status);
    EXPECT_EQ(got->redirect, c.expected->redirect);
    EXPECT_EQ(got->etag, c.expected->etag);
    EXPECT_EQ(got->last_modified, c.expected->last_modified);
  }

  // Two answers of one curl run, each followed by its body's size: a body may hold what looks
  // like a trailer.
  const std::string first_body = "%PDF\n200 quillo\n\n\n\n";
  const std::string two = first_body + "\n200 quillo\n\n\"e\"\n\n" + std::to_string(first_body.size()) + "\n" +
                          "{}\n200 quillo\n\n\n\n2\n";
  const auto answers = split_sized_answers(two, 2);
  ASSERT_TRUE(answers);
  EXPECT_EQ((*answers)[0].body, first_body);
  EXPECT_EQ((*answers)[0].etag, "\"e\"");
  EXPECT_EQ((*answers)[1].body, "{}");
  EXPECT_EQ((*answers)[1].status, 200);
  EXPECT_FALSE(split_sized_answers(two, 1));
  EXPECT_FALSE(split_sized_answers(two, 3));
  EXPECT_FALSE(split_sized_answers("{}\n200 quillo\n\n\n\n3\n", 1));
  EXPECT_FALSE(split_sized_answers("{}\n200 quillo\n\n\n\nx\n", 1));

  const PdfValidator v{"A1", "W/\"e\"", "", std::string(64, 'f'), 3, std::nullopt};
  const std::string text = validator_text(v);
  EXPECT_EQ(text, R"({"etag":"W/\"e\"","issue":"A1","pageCount":3,"sha256":")" + std::string(64, 'f') + "\"}");
  EXPECT_EQ(read_validator(text), v);
  // With the stored file recorded.
  PdfValidator recorded = v;
  recorded.copy = StoredCopy{2049, 77, 5000000, 1765800000123456789, 1765800000223456789};
  EXPECT_EQ(read_validator(validator_text(recorded)), recorded);
  EXPECT_TRUE(validator_text(recorded).ends_with(
      R"("stored":{"ctime":1765800000223456789,"device":2049,"inode":77,"mtime":1765800000123456789,"size":5000000}})"));
  const std::string digest = std::string(64, 'f');
  for (const std::string& bad : {R"({"issue":"A1","pageCount":3,"sha256":")" + digest + "\"}",  // no validator
                                R"({"etag":"e","issue":"A1","pageCount":3,"sha256":")" + digest + "\"}",  // unquoted
                                R"({"etag":"\"e\"","issue":"a/b","pageCount":3,"sha256":")" + digest + "\"}",
                                R"({"etag":"\"e\"","issue":"A1","pageCount":-3,"sha256":")" + digest + "\"}",
                                std::string(R"({"etag":"\"e\"","issue":"A1","pageCount":3,"sha256":"ABC"})"), std::string("[]"),
                                std::string("{")}) {
    EXPECT_FALSE(read_validator(bad)) << bad;
  }
}

// ---- the real program against the stand-in ----

std::string sample_pdf(const std::string& issue, unsigned pages) {
  tools::SampleIssue s;
  s.issue = issue;
  s.pages = pages;
  return tools::sample_issue_pdf(s);
}

constexpr const char* kKey = "Sekr3t.Key_~+/=-Q";

// A validator record without what it says about the stored file.
json without_stored(const std::string& text) {
  json record = json::parse(text);
  record.erase("stored");
  return record;
}

class Download : public ::testing::Test {
 protected:
  Download() { service.write_curlrc(home.path()); }

  ProcessResult quillo(std::vector<std::string> args, std::optional<std::string> base = std::nullopt) {
    args.insert(args.begin(), test::quillo_print_bin);
    test::ProcessOptions o;
    o.env = {{"HOME", home.path()}, {"QUILLO_URL", base.value_or(service.origin())}, {"QUILLO_PRINT_TOKEN", kKey},
             {"CURL_CA_BUNDLE", std::nullopt}};
    return test::run_process(args, o);
  }

  std::string state() const { return home / ".config/quillo"; }

  // Regular files under the state directory, but the network settings the test wrote there.
  std::vector<std::string> stored_files() const {
    std::vector<std::string> out;
    if (!fs::exists(state())) return out;
    for (const auto& e : fs::recursive_directory_iterator(state())) {
      if (e.path() == state() + "/network.conf") continue;
      if (e.is_regular_file()) out.push_back(e.path().string());
    }
    return out;
  }

  // Every regular file and directory under the state directory with what identifies one
  // write: content, inode and modification time. Equal snapshots mean nothing was written,
  // not even a temporary file (that changes its directory's time).
  std::map<std::string, std::tuple<std::string, ino_t, std::int64_t>> snapshot() const {
    std::map<std::string, std::tuple<std::string, ino_t, std::int64_t>> out;
    for (const auto& e : fs::recursive_directory_iterator(state())) {
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      const std::int64_t mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
      out[e.path().string()] = {e.is_regular_file() ? test::read_file(e.path()) : std::string(), st.st_ino, mtime};
    }
    return out;
  }

  // The paths of the requests logged after the first `skip` ones, in order.
  std::vector<std::string> paths_since(std::size_t skip) const {
    std::vector<std::string> out;
    const auto log = service.requests();
    for (std::size_t i = skip; i < log.size(); ++i) out.push_back(log[i]["path"]);
    return out;
  }

  // The conditional headers of the PDF requests logged after the first `skip` ones.
  std::vector<std::string> pdf_conditions(std::size_t skip = 0) const {
    std::vector<std::string> out;
    const auto log = service.requests("pdf");
    for (std::size_t i = skip; i < log.size(); ++i) {
      std::string condition;
      for (const char* name : {"If-None-Match", "If-Modified-Since"}) {
        if (log[i]["headers"].contains(name)) condition += std::string(name) + ": " + log[i]["headers"][name].get<std::string>();
      }
      out.push_back(condition);
    }
    return out;
  }

  StandIn service{kKey};
  test::TempDir home;
};

TEST_F(Download, StoresTheIssueAndItsRecordAfterThreeRequests) {
  service.program({{"manifest", {test::manifest_answer("A1", 2)}}, {"pdf", {test::sample_answer("A1", 2)}}});
  // Trailing slashes on the origin are dropped from the request paths.
  auto r = quillo({"download", "--max-pages", "1"}, service.origin() + "//");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  const json record = json::parse(r.out);
  const std::string pdf = record.at("pdf");
  const std::string feed = fs::path(pdf).parent_path().string();
  EXPECT_EQ(fs::path(feed).parent_path().string(), state() + "/feeds");
  EXPECT_EQ(record, (json{{"issue", "A1"}, {"pageCount", 2}, {"pdf", feed + "/A1.pdf"}, {"printPages", 1},
                          {"state", "ready"}}));
  EXPECT_EQ(test::read_file(feed + "/latest.json") + "\n", r.out);
  EXPECT_EQ(sha256_hex(test::read_file(pdf)), sha256_hex(sample_pdf("A1", 2)));

  const auto log = service.requests();
  ASSERT_EQ(log.size(), 3u);
  const char* paths[] = {"/api/print/latest", "/api/print/latest/pdf", "/api/print/latest"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i]["path"], paths[i]);
    EXPECT_EQ(log[i]["auth"], "valid");
  }
}

TEST_F(Download, DisabledAndWaitingWriteNothing) {
  const std::pair<json, std::string> cases[] = {
      {{{"json", {{"enabled", true}}}}, R"({"state":"waiting"})"},
      {{{"json", {{"enabled", "true"}, {"issue", {{"id", "A1"}}}}}}, R"({"state":"disabled"})"},
      {{{"json", {{"enabled", false}, {"issue", {{"id", "A1"}}}}}}, R"({"state":"disabled"})"},
  };
  for (const auto& [answer, line] : cases) {
    service.program({{"manifest", {answer}}});
    auto r = quillo({"download"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, line + "\n");
    // Only the network settings the test wrote are there: no folder, no file.
    std::vector<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(state())) entries.push_back(e.path().string());
    EXPECT_EQ(entries, std::vector<std::string>{state() + "/network.conf"});
  }
}

// Every answer the service must not be trusted with ends the command with its message,
// and nothing is stored: for download and for the print-once routine alike.
TEST_F(Download, BadAnswersEndWithTheirMessageAndStoreNothing) {
  struct Case {
    const char* name;
    json control;
    std::string message;  // the whole error line after "Quillo: ", or its start when prefix
    bool prefix = false;
  };
  const json good_manifest = test::manifest_answer("A1", 2);
  const json good_pdf = test::sample_answer("A1", 2);
  const Case cases[] = {
      {"401 on the manifest", {{"manifest", {{{"status", 401}, {"body", "no"}}}}},
       "Quillo request failed: curl: (22) The requested URL returned error: 401\n"},
      {"500 on the PDF", {{"manifest", {good_manifest}}, {"pdf", {{{"status", 500}, {"body", "oops"}}}}},
       "Quillo request failed: curl: (22) The requested URL returned error: 500\n"},
      {"manifest not JSON", {{"manifest", {{{"body", "<html>hello</html>"}}}}}, "[json.exception.parse_error", true},
      {"PDF not a PDF", {{"manifest", {good_manifest}}, {"pdf", {{{"body", "%PDF-1.7 but not really"}}}}},
       validate_pdf("%PDF-1.7 but not really").error()},
      {"page count differs", {{"manifest", {test::manifest_answer("A1", 3)}}, {"pdf", {good_pdf}}},
       "PDF page count does not match the issue manifest"},
      {"edition changes", {{"manifest", {good_manifest, test::manifest_answer("A2", 2)}}, {"pdf", {good_pdf}}},
       "The latest edition or delivery permission changed; check again"},
      {"permission withdrawn",
       {{"manifest", {good_manifest, test::manifest_answer("A1", 2, false)}}, {"pdf", {good_pdf}}},
       "The latest edition or delivery permission changed; check again"},
      {"second manifest without issue", {{"manifest", {good_manifest, {{"json", {{"enabled", true}}}}}}, {"pdf", {good_pdf}}},
       "The latest edition or delivery permission changed; check again"},
      {"identifier with a slash", {{"manifest", {test::manifest_answer("a/b", 2)}}, {"pdf", {good_pdf}}},
       "Invalid issue identifier"},
      {"identifier ..", {{"manifest", {test::manifest_answer("..", 2)}}, {"pdf", {good_pdf}}}, "Invalid issue identifier"},
      {"redirect not followed",
       {{"manifest", {good_manifest}},
        {"pdf", {{{"status", 302}, {"location", "/api/print/latest/pdf"}, {"body", "moved"}}, good_pdf}}},
       "Quillo request failed: the service redirected the request (HTTP 302) to 127.0.0.1; redirects are not followed"},
      {"connection cut", {{"manifest", {good_manifest}}, {"pdf", {{{"action", "cut"}}}}}, "Quillo request failed: curl: (",
       true},
  };
  for (const auto& c : cases) {
    for (const char* command : {"download", "check"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + command);
      service.program(c.control);
      const auto before = service.requests().size();
      auto r = quillo({command});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      ASSERT_TRUE(r.err.starts_with("Quillo: ")) << r.err;
      const std::string message = r.err.substr(8, r.err.size() - 9);
      EXPECT_EQ(r.err.back(), '\n');
      if (c.prefix) {
        EXPECT_TRUE(message.starts_with(c.message)) << message;
      } else {
        EXPECT_EQ(message, c.message);
      }
      EXPECT_EQ(stored_files(), std::vector<std::string>{});
      if (std::string(c.name) == "redirect not followed") {
        // The PDF request got the redirect and nothing went where it led: the one request after
        // it is the manifest that the PDF's curl run asks of the service next.
        EXPECT_EQ(paths_since(before), (std::vector<std::string>{"/api/print/latest", "/api/print/latest/pdf",
                                                                 "/api/print/latest"}));
      }
    }
  }
}

TEST_F(Download, InvalidSettingsFailBeforeAnyRequest) {
  for (const char* base : {"http://127.0.0.1", "HTTPS://127.0.0.1"}) {
    auto r = quillo({"download"}, base);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Quillo: Set a valid HTTPS Quillo URL and print token\n");
  }
  for (const char* key : {"", "a b", "a:b"}) {
    test::ProcessOptions o;
    o.env = {{"HOME", home.path()}, {"QUILLO_URL", service.origin()}, {"QUILLO_PRINT_TOKEN", key}};
    auto r = test::run_process({test::quillo_print_bin, "download"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Quillo: Set a valid HTTPS Quillo URL and print token\n");
  }
  EXPECT_EQ(service.requests().size(), 0u);
}

// ---- conditional PDF requests ----

// The PDF is transferred once; the next checks get 304 and leave every file as it was.
TEST_F(Download, AnUnchangedIssueIsNotTransferredOrWrittenAgain) {
  const std::string pdf_bytes = sample_pdf("A1", 2);
  struct Case {
    json validators;
    std::string condition;  // what the second request carries, before the value
  };
  const Case cases[] = {{true, "If-None-Match: "}, {"last-modified", "If-Modified-Since: "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.condition);
    fs::remove_all(state());
    service.write_curlrc(home.path());  // network.conf lives in the state directory
    service.program({{"manifest", {test::manifest_answer("A1", 2)}}, {"pdf", {test::sample_answer("A1", 2)}},
                     {"validators", c.validators}});
    const json served = service.pdf_served();
    const std::size_t skip = service.requests("pdf").size();
    const auto first = quillo({"download"});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto before = snapshot();
    for (int run = 0; run < 2; ++run) {
      const auto again = quillo({"download"});
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.out, first.out);
      EXPECT_EQ(again.err, "");
      EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(service.pdf_served()["transfers"], served["transfers"].get<int>() + 1);
    EXPECT_EQ(service.pdf_served()["bytes"], served["bytes"].get<std::size_t>() + pdf_bytes.size());
    EXPECT_EQ(service.pdf_served()["notModified"], served["notModified"].get<int>() + 2);
    const auto conditions = pdf_conditions(skip);
    ASSERT_EQ(conditions.size(), 3u);
    EXPECT_EQ(conditions[0], "");
    EXPECT_TRUE(conditions[1].starts_with(c.condition)) << conditions[1];
    EXPECT_EQ(conditions[2], conditions[1]);
    const std::string pdf = json::parse(first.out).at("pdf");
    EXPECT_EQ(test::read_file(pdf), pdf_bytes);
    // Manifest, PDF, manifest: as before.
    EXPECT_EQ(service.requests().size(), 3 * (skip + 3));
  }
}

TEST_F(Download, A304ForAStoredPdfThatIsGoneOrChangedFetchesItAgain) {
  const std::string pdf_bytes = sample_pdf("A1", 2);
  service.program({{"manifest", {test::manifest_answer("A1", 2)}}, {"pdf", {test::sample_answer("A1", 2)}}});
  const auto first = quillo({"download"});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string pdf = json::parse(first.out).at("pdf");
  const std::string validator = fs::path(pdf).parent_path() / "pdf-validator.json";
  const std::string kept = test::read_file(validator);
  const std::pair<const char*, std::function<void()>> changes[] = {
      {"deleted", [&] { fs::remove(pdf); }},
      {"altered", [&] { test::write_file(pdf, "%PDF-1.7 something else"); }},
      {"one byte flipped", [&] {
         std::string bytes = pdf_bytes;
         bytes[bytes.size() / 2] ^= 1;
         test::write_file(pdf, bytes);
       }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    change();
    const json served = service.pdf_served();
    const std::size_t skip = service.requests("pdf").size();
    const auto r = quillo({"download"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, first.out);
    EXPECT_EQ(test::read_file(pdf), pdf_bytes);
    // The same validator, now recording the file written afresh.
    EXPECT_EQ(without_stored(test::read_file(validator)), without_stored(kept));
    // The validator got 304, then the PDF came whole without one.
    const auto conditions = pdf_conditions(skip);
    ASSERT_EQ(conditions.size(), 2u);
    EXPECT_TRUE(conditions[0].starts_with("If-None-Match: ")) << conditions[0];
    EXPECT_EQ(conditions[1], "");
    EXPECT_EQ(service.pdf_served()["transfers"], served["transfers"].get<int>() + 1);
    EXPECT_EQ(service.pdf_served()["notModified"], served["notModified"].get<int>() + 1);
  }
}

// A 304 trusts the stored copy by the file recorded with the validator, without reading it;
// whatever changed the file behind the companion's back is noticed and the PDF fetched again.
// A hard link (only the change time moves) costs a look at the bytes, not a transfer.
TEST_F(Download, A304TrustsOnlyTheFileRecordedWithTheValidator) {
  const std::string pdf_bytes = sample_pdf("A1", 2);
  std::string other = pdf_bytes;
  other[other.size() / 2] ^= 1;
  // Puts the recorded times back on the file, as a program that hides its write would.
  const auto restore_mtime = [](const std::string& path, const struct stat& was) {
    const timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& pdf, const struct stat& was)> change;
    bool fetched;  // the PDF is transferred again
  };
  const Case cases[] = {
      {"same size, other bytes, written in place, times put back",
       [&](const std::string& pdf, const struct stat& was) {
         const int fd = ::open(pdf.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         ::close(fd);
         restore_mtime(pdf, was);
       },
       true},
      {"other size", [&](const std::string& pdf, const struct stat&) { test::write_file(pdf, pdf_bytes + "%%EOF\n"); },
       true},
      {"replaced by another file of the same size and times",
       [&](const std::string& pdf, const struct stat& was) {
         test::write_file(pdf + ".new", other);
         restore_mtime(pdf + ".new", was);
         fs::rename(pdf + ".new", pdf);
       },
       true},
      {"replaced by a copy of the same bytes",
       [&](const std::string& pdf, const struct stat&) {
         test::write_file(pdf + ".new", pdf_bytes);
         fs::rename(pdf + ".new", pdf);
       },
       true},
      {"a symbolic link to the same bytes",
       [&](const std::string& pdf, const struct stat&) {
         test::write_file(home / "elsewhere.pdf", pdf_bytes);
         fs::remove(pdf);
         fs::create_symlink(home / "elsewhere.pdf", pdf);
       },
       true},
      {"hard-linked elsewhere, bytes untouched",
       [&](const std::string& pdf, const struct stat&) { fs::create_hard_link(pdf, home / "link.pdf"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state());
    service.write_curlrc(home.path());  // network.conf lives in the state directory
    fs::remove(home / "link.pdf");
    service.program({{"manifest", {test::manifest_answer("A1", 2)}}, {"pdf", {test::sample_answer("A1", 2)}}});
    const auto first = quillo({"download"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string pdf = json::parse(first.out).at("pdf");
    const std::string validator = fs::path(pdf).parent_path() / "pdf-validator.json";
    // The validator records the file as written.
    struct stat was {};
    ASSERT_EQ(::lstat(pdf.c_str(), &was), 0);
    const json stored = json::parse(test::read_file(validator)).at("stored");
    EXPECT_EQ(stored.at("inode"), was.st_ino);
    EXPECT_EQ(stored.at("size"), was.st_size);
    EXPECT_EQ(stored.at("mtime"), was.st_mtim.tv_sec * 1000000000LL + was.st_mtim.tv_nsec);
    EXPECT_EQ(stored.at("ctime"), was.st_ctim.tv_sec * 1000000000LL + was.st_ctim.tv_nsec);

    c.change(pdf, was);
    const json served = service.pdf_served();
    const std::size_t skip = service.requests("pdf").size();
    const std::size_t requests = service.requests().size();
    const auto r = quillo({"download"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, first.out);
    EXPECT_EQ(test::read_file(pdf), pdf_bytes);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(pdf)));
    const auto conditions = pdf_conditions(skip);
    ASSERT_EQ(conditions.size(), c.fetched ? 2u : 1u);
    EXPECT_TRUE(conditions[0].starts_with("If-None-Match: ")) << conditions[0];
    EXPECT_EQ(service.pdf_served()["transfers"], served["transfers"].get<int>() + (c.fetched ? 1 : 0));
    // Manifest, then the PDF and the manifest in one curl run; again when fetched anew.
    EXPECT_EQ(service.requests().size() - requests, c.fetched ? 5u : 3u);

    // The file now recorded is trusted by the next check as it is.
    const auto again = quillo({"download"});
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(service.pdf_served()["transfers"], served["transfers"].get<int>() + (c.fetched ? 1 : 0));
    struct stat now {};
    ASSERT_EQ(::lstat(pdf.c_str(), &now), 0);
    EXPECT_EQ(json::parse(test::read_file(validator)).at("stored").at("ctime"),
              now.st_ctim.tv_sec * 1000000000LL + now.st_ctim.tv_nsec);
  }
}

// A validator is sent only for the issue it was kept with, from the feed directory of the
// same origin and key.
TEST_F(Download, AValidatorIsNeverSentForAnotherIssueOrFeed) {
  service.program({{"manifest", {test::manifest_answer("A1", 2)}}, {"pdf", {test::sample_answer("A1", 2)}},
                   {"checkAuth", false}});
  ASSERT_EQ(quillo({"download"}).status, 0);
  ASSERT_EQ(quillo({"download"}).status, 0);
  ASSERT_EQ(pdf_conditions(1).size(), 1u);
  EXPECT_TRUE(pdf_conditions(1)[0].starts_with("If-None-Match: "));  // same issue, same feed: sent

  const std::string localhost = "https://localhost:" + std::to_string(service.port());
  struct Case {
    const char* name;
    std::string issue;
    std::optional<std::string> key;
    std::optional<std::string> base;
  };
  const Case cases[] = {
      {"new issue, same bytes and ETag", "A2", std::nullopt, std::nullopt},
      {"other key", "A1", "0ther-key", std::nullopt},
      {"other origin", "A1", std::nullopt, localhost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The PDF bytes stay those of A1, so the service would answer the old ETag with 304.
    service.program({{"manifest", {test::manifest_answer(c.issue, 2)}}, {"pdf", {test::sample_answer("A1", 2)}},
                     {"checkAuth", false}});
    const std::size_t skip = service.requests("pdf").size();
    test::ProcessOptions o;
    o.env = {{"HOME", home.path()}, {"QUILLO_URL", c.base.value_or(service.origin())},
             {"QUILLO_PRINT_TOKEN", c.key.value_or(kKey)}, {"CURL_CA_BUNDLE", std::nullopt}};
    const auto r = test::run_process({test::quillo_print_bin, "download"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(pdf_conditions(skip), std::vector<std::string>{""});
    const std::string pdf = json::parse(r.out).at("pdf");
    EXPECT_EQ(fs::path(pdf).filename(), c.issue + ".pdf");
    EXPECT_EQ(test::read_file(pdf), sample_pdf("A1", 2));
  }
}

TEST_F(Download, WithoutValidatorsEveryRunFetchesAsBefore) {
  const std::string pdf_bytes = sample_pdf("A1", 2);
  service.program({{"manifest", {test::manifest_answer("A1", 2)}}, {"pdf", {test::sample_answer("A1", 2)}},
                   {"validators", false}});
  std::string line;
  for (int run = 0; run < 3; ++run) {
    const auto r = quillo({"download"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (run == 0) line = r.out;
    EXPECT_EQ(r.out, line);
  }
  EXPECT_EQ(pdf_conditions(), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(service.pdf_served(), (json{{"bytes", 3 * pdf_bytes.size()}, {"notModified", 0}, {"transfers", 3}}));
  const std::string feed = fs::path(json::parse(line).at("pdf").get<std::string>()).parent_path();
  EXPECT_EQ(stored_files().size(), 3u);  // the PDF, the record and the stored-issues record
  EXPECT_EQ(test::read_file(feed + "/A1.pdf"), pdf_bytes);

  // A service that stops sending validators: the kept one goes with the next full answer.
  service.program({{"manifest", {test::manifest_answer("A1", 2)}}, {"pdf", {test::sample_answer("A1", 2)}}});
  ASSERT_EQ(quillo({"download"}).status, 0);
  EXPECT_TRUE(fs::exists(feed + "/pdf-validator.json"));
  service.program({{"manifest", {test::manifest_answer("A1", 2)}}, {"pdf", {test::sample_answer("A1", 2)}},
                   {"validators", false}});
  const std::size_t skip = service.requests("pdf").size();
  for (int run = 0; run < 2; ++run) EXPECT_EQ(quillo({"download"}).out, line);
  const auto conditions = pdf_conditions(skip);
  ASSERT_EQ(conditions.size(), 2u);
  EXPECT_TRUE(conditions[0].starts_with("If-None-Match: "));
  EXPECT_EQ(conditions[1], "");
  EXPECT_FALSE(fs::exists(feed + "/pdf-validator.json"));
}

// Every running process whose command line holds `needle`: (pid, command line).
std::vector<std::pair<std::string, std::string>> processes_with(const std::string& needle) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      cmdline = test::read_file(e.path().string() + "/cmdline");
    } catch (...) {
      continue;
    }
    if (cmdline.find(needle) != std::string::npos) out.emplace_back(name, cmdline);
  }
  return out;
}

TEST_F(Download, TheKeyTravelsOnlyOnCurlsInput) {
  // Hold the manifest answers so the curl processes can be looked at while they run.
  json manifest = test::manifest_answer("A1", 2);
  json pdf = test::sample_answer("A1", 2);
  manifest["delay"] = 1.0;
  pdf["delay"] = 1.0;
  service.program({{"manifest", {manifest}}, {"pdf", {pdf}}});
  test::Child child({test::quillo_print_bin, "download"}, [&] {
    test::ProcessOptions o;
    o.env = {{"HOME", home.path()}, {"QUILLO_URL", service.origin()}, {"QUILLO_PRINT_TOKEN", kKey}};
    return o;
  }());
  bool saw_curl = false;
  for (std::size_t seen = 0; seen < 3;) {
    const auto log = service.requests();
    if (log.size() > seen) {
      seen = log.size();
      // curl is waiting for this held answer now.
      for (const auto& [pid, cmdline] : processes_with("/usr/bin/curl")) {
        if (cmdline.find(service.origin()) == std::string::npos) continue;
        saw_curl = true;
        // Nor does curl inherit the key in its environment.
        std::string environment;
        try {
          environment = test::read_file("/proc/" + pid + "/environ");
        } catch (...) {
          continue;  // curl has just ended
        }
        EXPECT_EQ(environment.find(kKey), std::string::npos);
      }
      EXPECT_EQ(processes_with(kKey), (std::vector<std::pair<std::string, std::string>>{}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto r = child.wait();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(saw_curl);
  for (const auto& request : service.requests()) EXPECT_EQ(request["auth"], "valid");
  const auto files = stored_files();
  EXPECT_EQ(files.size(), 4u);  // the PDF, its validator, the record and the stored-issues record
  for (const auto& f : files) EXPECT_EQ(test::read_file(f).find(kKey), std::string::npos) << f;
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
}

// Whatever ~/.curlrc says ("location", "location-trusted"), a redirect on any request is not
// followed: the run fails naming where it led, no request goes there (https://trmnl.com reaches
// the stand-in too, which would log it) and nothing is stored.
TEST_F(Download, RedirectsAreNeverFollowedWhateverCurlrcSays) {
  const std::string curlrc;  // Quillo reaches the stand-in through network.conf
  const std::string plain = "http://127.0.0.1:" + std::to_string(service.port()) + "/api/print/latest/pdf";
  struct Case {
    std::string location;
    std::string host;
  };
  const Case cases[] = {{"https://trmnl.com/api/print/latest/pdf", "trmnl.com"}, {plain, "127.0.0.1"}};
  for (const char* option : {"location", "location-trusted"}) {
    test::write_file(home / ".curlrc", curlrc + option + "\n");
    for (const auto& c : cases) {
      for (const char* route : {"manifest", "pdf"}) {
        SCOPED_TRACE(std::string(option) + " " + route + " " + c.location);
        fs::remove_all(state());
        service.write_curlrc(home.path());  // network.conf lives in the state directory
        const json redirect = {{"status", 302}, {"location", c.location}, {"body", "moved"}};
        json control = {{"manifest", {test::manifest_answer("A1", 2)}}, {"pdf", {test::sample_answer("A1", 2)}}};
        control[route] = {redirect};
        service.program(control);
        const auto before = service.requests().size();
        const auto r = quillo({"download"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Quillo: Quillo request failed: the service redirected the request (HTTP 302) to " + c.host +
                             "; redirects are not followed\n");
        // Nothing went where it led; after the PDF, its curl run asks the service for the manifest.
        const std::vector<std::string> asked =
            std::string(route) == "manifest"
                ? std::vector<std::string>{"/api/print/latest"}
                : std::vector<std::string>{"/api/print/latest", "/api/print/latest/pdf", "/api/print/latest"};
        EXPECT_EQ(paths_since(before), asked);
        EXPECT_EQ(stored_files(), std::vector<std::string>{});
      }
    }
  }
}

// Every six-byte piece of the key.
std::vector<std::string> key_pieces() {
  std::vector<std::string> out;
  const std::string key = kKey;
  for (std::size_t at = 0; at + 6 <= key.size(); ++at) out.push_back(key.substr(at, 6));
  return out;
}

// Whatever ~/.curlrc tells curl to show (verbose, a trace to the terminal or a file, with
// times, its diagnostics to a file), no piece of the key reaches a message, the output or a
// file; a failed request reports curl's own error line only.
TEST_F(Download, NoPieceOfTheKeyShowsWhateverCurlrcSays) {
  const std::string curlrc;  // Quillo reaches the stand-in through network.conf
  const std::string trace_file = home / "trace.txt";
  const std::string err_file = home / "curl-err.txt";
  const std::string settings[] = {
      "verbose\n",
      "trace-ascii = \"/dev/stderr\"\n",
      "trace = \"/dev/stderr\"\n",
      "trace-ascii = \"/dev/stderr\"\ntrace-time\n",
      "trace-ascii = \"" + trace_file + "\"\n",
      "stderr = \"" + err_file + "\"\nverbose\n",
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting);
    test::write_file(home / ".curlrc", curlrc + setting);
    for (const bool refused : {true, false}) {
      fs::remove_all(state());
      service.write_curlrc(home.path());  // network.conf lives in the state directory
      fs::remove(trace_file);
      fs::remove(err_file);
      if (refused) {
        service.program({{"manifest", {{{"status", 401}, {"body", "no"}}}}});
      } else {
        service.program({{"manifest", {test::manifest_answer("A1", 2)}}, {"pdf", {test::sample_answer("A1", 2)}}});
      }
      const auto r = quillo({"download"});
      EXPECT_EQ(r.status, refused ? 1 : 0) << r.err;
      if (refused) {
        EXPECT_EQ(r.err, "Quillo: Quillo request failed: curl: (22) The requested URL returned error: 401\n\n");
      }
      std::vector<std::pair<std::string, std::string>> shown = {{"stderr", r.err}, {"stdout", r.out}};
      for (const auto& f : stored_files()) shown.emplace_back(f, test::read_file(f));
      for (const auto& f : {trace_file, err_file}) {
        if (fs::exists(f)) shown.emplace_back(f, test::read_file(f));
      }
      for (const auto& [where, text] : shown) {
        for (const auto& piece : key_pieces()) EXPECT_EQ(text.find(piece), std::string::npos) << where << ": " << text;
      }
    }
  }
}

// A temporary is swept only when no live process holds it, whatever the clock says: with the
// clock 15 minutes ahead (libfaketime), a temporary that its writer still holds locked stays,
// and one that nobody holds goes.
TEST_F(Download, TheSweepLeavesALiveTemporaryAloneWithTheClockAhead) {
  const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (!fs::exists(faketime)) GTEST_SKIP() << "libfaketime (package faketime) is needed";
  const std::string feed = state() + "/feeds/" + state_layout::feed_dir_name(service.origin(), kKey);
  fs::create_directories(feed);
  const std::string live = feed + "/latest.Ab12Cd.tmp";
  const std::string dead = feed + "/A1.Zz98Yx.tmp";
  test::write_file(live, "being written");
  test::write_file(dead, "left by a killed run");
  const int writer = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  service.program({{"manifest", {test::manifest_answer("A1", 2)}}, {"pdf", {test::sample_answer("A1", 2)}}});
  test::ProcessOptions o;
  o.env = {{"HOME", home.path()}, {"QUILLO_URL", service.origin()}, {"QUILLO_PRINT_TOKEN", kKey},
           {"CURL_CA_BUNDLE", std::nullopt}, {"LD_PRELOAD", faketime}, {"FAKETIME", "+15m"},
           {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}, {"NO_FAKE_STAT", "1"}};  // file times stay true, as from a server
  // In a sanitizer build the preloaded clock comes before the sanitizer's runtime, which it
  // accepts when told so.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  o.env["ASAN_OPTIONS"] = std::string(sanitizer != nullptr ? sanitizer : "") + ":verify_asan_link_order=0";
  const auto r = test::run_process({test::quillo_print_bin, "download"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(live));
  EXPECT_FALSE(fs::exists(dead));
  ::close(writer);
}

// curl runs with -q: nothing of ~/.curlrc applies, neither what would send the key elsewhere
// (another URL, a proxy, credentials from a netrc file, redirects with the key) nor what would
// write it to a file or show it (libcurl source, traces, verbose, write-out, stderr, dumped
// headers). A second stand-in logs any request that reaches it; only the service gets the key.
TEST_F(Download, NothingInCurlrcMovesOrWritesTheKey) {
  test::StandIn logger(kKey);
  const std::string elsewhere = "https://127.0.0.1:" + std::to_string(logger.port());
  const std::string out = home / "curl-out";
  const std::string netrc = home / "netrc";
  test::write_file(netrc, "machine 127.0.0.1 login someone password " + std::string(kKey) + "\n");
  const std::string lines[] = {
      "url = \"" + elsewhere + "/x\"\n",
      "libcurl = \"" + out + "\"\n",
      "trace = \"" + out + "\"\n",
      "trace-ascii = \"" + out + "\"\n",
      "verbose\n",
      "write-out = \"%{header_json}%{url}\"\n",
      "netrc-file = \"" + netrc + "\"\nnetrc-optional\n",
      "proxy = \"" + elsewhere + "\"\n",
      "location-trusted\nlocation\n",
      "stderr = \"" + out + "\"\n",
      "dump-header = \"" + out + "\"\n",
      "output = \"" + out + "\"\n",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    test::write_file(home / ".curlrc", "cacert = \"" + logger.ca_path() + "\"\n" + line);
    fs::remove(out);
    service.program({{"manifest", {test::manifest_answer("A1", 2)}}, {"pdf", {test::sample_answer("A1", 2)}}});
    const auto r = quillo({"download"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(logger.requests(), std::vector<nlohmann::json>{});
    for (const auto& piece : key_pieces()) {
      EXPECT_EQ(r.out.find(piece), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(piece), std::string::npos) << r.err;
    }
  }
  for (const auto& request : service.requests()) EXPECT_EQ(request["auth"], "valid");
  for (const auto& f : stored_files()) EXPECT_EQ(test::read_file(f).find(kKey), std::string::npos) << f;
}

// network.conf is read for two kinds of line only; anything else stops the request, naming the
// line, before curl starts.
TEST(NetworkSettings, OnlyCacertAndConnectToAreRead) {
  EXPECT_EQ(network_config_lines("# comment\n\ncacert = \"/a b/ca.pem\"\nconnect-to=x:443:127.0.0.1:9\n", "F"),
            "cacert = \"/a b/ca.pem\"\nconnect-to = \"x:443:127.0.0.1:9\"\n");
  EXPECT_EQ(network_config_lines("cacert /ca.pem\r\n", "F"), "cacert = \"/ca.pem\"\n");
  EXPECT_EQ(network_config_lines("cacert = \"/ca.pem\"\nurl = \"https://elsewhere/\"\n", "F").error(),
            "F: line 2: only cacert and connect-to lines are read");
  EXPECT_EQ(network_config_lines("verbose\n", "F").error(), "F: line 1: only cacert and connect-to lines are read");
  EXPECT_EQ(network_config_lines("cacert = \"a\"b\"\n", "F").error(), "F: line 1: the value cannot be read");
}

// "Max address space" of /proc/PID/limits: its soft value.
std::string address_space_of(const std::string& pid) {
  std::string limits;
  try {
    limits = test::read_file("/proc/" + pid + "/limits");
  } catch (...) {
    return "";
  }
  const auto at = limits.find("Max address space");
  if (at == std::string::npos) return "";
  std::istringstream line(limits.substr(at + std::string("Max address space").size()));
  std::string soft;
  line >> soft;
  return soft;
}

// The companion runs with an address-space limit, a backstop against inputs no check foresaw;
// curl, which it starts, keeps the limit the companion was started with (none here).
TEST_F(Download, TheCompanionAloneRunsWithAnAddressSpaceLimit) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer builds reserve more address space than any limit";
#endif
  json manifest = test::manifest_answer("A1", 2);
  manifest["delay"] = 2.0;
  service.program({{"manifest", {manifest}}, {"pdf", {test::sample_answer("A1", 2)}}});
  test::Child child({test::quillo_print_bin, "download"}, [&] {
    test::ProcessOptions o;
    o.env = {{"HOME", home.path()}, {"QUILLO_URL", service.origin()}, {"QUILLO_PRINT_TOKEN", kKey},
             {"CURL_CA_BUNDLE", std::nullopt}};
    return o;
  }());
  service.wait_for_requests(1);
  const std::string companion = address_space_of(std::to_string(child.pid()));
  std::string curl;
  for (const auto& [pid, cmdline] : processes_with("/usr/bin/curl")) {
    if (cmdline.find(service.origin()) != std::string::npos) curl = address_space_of(pid);
  }
  EXPECT_EQ(child.wait().status, 0);
  EXPECT_EQ(companion, std::to_string(std::uint64_t{3} << 30));
  EXPECT_EQ(curl, "unlimited");
}

}  // namespace
}  // namespace quillo
