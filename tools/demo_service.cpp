// quillo-demo-service: a local HTTPS stand-in for the Quillo web service and for TRMNL's
// image webhook, for the demo and the tests.
//
//   quillo-demo-service --state DIR [--port N] [--control FILE] [--token-file FILE] [--issue ID]
//
// The expected delivery key comes from the environment variable QUILLO_DEMO_TOKEN or from the
// file named by --token-file; it is never taken from the command line. See the README in this
// folder for the control file and the request log.

#include "tools/sample_issue.hpp"
#include "tools/throwaway_ca.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The TLS connection of the request being handled on this thread: every connection is
// served start to end on one worker thread, so the handler can reach its own socket.
thread_local SSL* current_ssl = nullptr;

// Installed as the TLS info callback. When a handshake finishes on a worker thread, it stores that
// connection in current_ssl, so handle() can write raw bytes to it or shut it for the "cut" and
// "garbage" actions.
void remember_connection(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) current_ssl = const_cast<SSL*>(ssl);
}

// nullopt only when the file cannot be opened.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Writes a ".part" sibling and renames it over `path`, so readers see either the old content or
// all of the new.
void write_replacing(const fs::path& path, const std::string& bytes) {
  const fs::path tmp = path.string() + ".part";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::rename(tmp, path);
}

// Gives the digest as lowercase hex, two characters per byte, so SHA-256 yields 64 characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// control defaults to state/control.json in parse. token stays empty when neither the file nor the
// environment supplies one, and auth_of then reports "unconfigured".
struct Options {
  fs::path state;
  int port = 0;
  fs::path control;
  std::optional<std::string> token;
  std::string issue;
};

// Answers every request through handle(). mutex_ guards the sequence number, the control-file
// state, the list counters and the first-served times. count_mutex_, sample_mutex_ and log_mutex_
// separately guard the PDF totals, the sample cache and the request log, so generating a sample
// does not block other requests from taking their answers.
class Service {
 public:
  explicit Service(Options o) : o_(std::move(o)) {}

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Route and auth read only the request and the fixed options, so they are computed outside the
    // lock.
    const std::string route = route_of(req);
    const std::string auth = auth_of(req, route);
    json answer;
    std::uint64_t seq = 0;
    std::string validators;
    {
      // seq and the list position advance under one lock, so seq order is the order in which list
      // entries were handed out.
      std::lock_guard lock(mutex_);
      seq = ++seq_;
      answer = next_answer(route, auth);
      // validators_ is copied while locked because the next request's next_answer rewrites it.
      validators = validators_;
    }
    // time is whole seconds since the epoch.
    json entry = {{"seq", seq},
                  {"time", static_cast<std::int64_t>(std::time(nullptr))},
                  {"method", req.method},
                  {"path", req.path},
                  {"route", route},
                  {"auth", auth},
                  {"bodyBytes", req.body.size()},
                  {"answer", answer}};
    json headers = json::object();
    for (const auto& [name, value] : req.headers) {
      // httplib stores the connection's addresses as these pseudo-headers; they are left out of
      // the log.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      std::string shown = ::strcasecmp(name.c_str(), "Authorization") == 0 ? "[redacted]" : value;
      // A repeated header becomes one field joined with ", ". Authorization is matched
      // case-insensitively and its value is replaced.
      if (headers.contains(name)) shown = headers[name].get<std::string>() + ", " + shown;
      headers[name] = shown;
    }
    entry["headers"] = headers;
    if (!req.params.empty()) {
      json query = json::object();
      for (const auto& [k, v] : req.params) query[k] = v;
      entry["query"] = query;
    }
    if (req.method == "POST" || req.method == "PUT") {
      // Bodies are saved as uploads/SEQ.bin, so each file name is unique. bodySha256 lets a test
      // compare a body without reading the file.
      const fs::path upload = o_.state / "uploads" / (std::to_string(seq) + ".bin");
      write_replacing(upload, req.body);
      entry["upload"] = upload.string();
      entry["bodySha256"] = sha256_hex(req.body);
    }
    // The entry is logged before any delay or cut, so a client that gives up still leaves a
    // record.
    log(entry);

    // The delay is in seconds and may be fractional (0.25 sleeps 250 ms). It holds only this
    // connection's worker thread.
    if (const double delay = answer.value("delay", 0.0); delay > 0) {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    }
    const std::string action = answer.value("action", "respond");
    // "cut" shuts the socket without an HTTP reply. "garbage" first writes raw bytes onto the TLS
    // stream, either the answer's body or a built-in junk text. After shutdown the 500 set below
    // cannot be delivered; without a recorded connection it is sent as an ordinary reply.
    if (action == "cut" || action == "garbage") {
      if (current_ssl != nullptr) {
        if (action == "garbage") {
          const std::string junk = answer.value("body", std::string("\x01\x02 this is not HTTP \xff\r\n\r\n"));
          SSL_write(current_ssl, junk.data(), static_cast<int>(junk.size()));
        }
        ::shutdown(SSL_get_fd(current_ssl), SHUT_RDWR);
      }
      res.status = 500;
      return;
    }
    respond(answer, res);
    // Validators go only on 200 PDF answers and may turn them into 304. count_pdf runs after this
    // and sees the final status, so a 304 counts as notModified and not as a transfer.
    if (route == "pdf" && res.status == 200) offer_validators(req, answer, validators, res);
    if (route == "pdf") count_pdf(res);
  }

 private:
  // Every POST is the webhook, whatever its path; PUT, DELETE and other GETs are "other".
  static std::string route_of(const httplib::Request& req) {
    if (req.method == "GET" && req.path == "/api/print/latest") return "manifest";
    if (req.method == "GET" && req.path == "/api/print/latest/pdf") return "pdf";
    if (req.method == "POST") return "webhook";
    return "other";
  }

  // The order decides: a request without the header is "missing" even when no key is configured,
  // and any header is "unconfigured" when there is none. Only the exact text "Bearer " followed by
  // the key counts as valid.
  std::string auth_of(const httplib::Request& req, const std::string&) const {
    if (!req.has_header("Authorization")) return "missing";
    if (!o_.token) return "unconfigured";
    return req.get_header_value("Authorization") == "Bearer " + *o_.token ? "valid" : "invalid";
  }

  // The answer for this request: the next entry of the route's list in the control file
  // (the last entry repeats), or the built-in default. Counters restart whenever the
  // control file changes.
  json next_answer(const std::string& route, const std::string& auth) {
    // An absent or unreadable control file gives "" and inode 0, the initial state, so it does not
    // reset the counters on its own.
    const std::string text = read_whole(o_.control).value_or("");
    struct stat st {};
    const ino_t inode = ::stat(o_.control.c_str(), &st) == 0 ? st.st_ino : 0;
    // Any change of text or inode restarts every route's counter, including a rename that puts an
    // identical program in place.
    if (text != control_text_ || inode != control_inode_) {
      control_text_ = text;
      control_inode_ = inode;
      counters_.clear();
    }
    json control = json::object();
    if (!text.empty()) {
      // With exceptions off, bad JSON parses to a discarded value, which is not an object. It is
      // reported and treated as an empty program, which gives the default answers.
      control = json::parse(text, nullptr, false);
      if (!control.is_object()) {
        std::cerr << "quillo-demo-service: control file is not a JSON object\n";
        control = json::object();
      }
    }
    // Reset on every request, so a program without "validators" means "both". true maps to "both",
    // false to "none", and a string is used as given.
    validators_ = "both";
    if (auto v = control.find("validators"); v != control.end()) {
      if (v->is_boolean()) validators_ = v->get<bool>() ? "both" : "none";
      if (v->is_string()) validators_ = v->get<std::string>();
    }
    const bool quillo_route = route == "manifest" || route == "pdf";
    // checkAuth defaults to true. Manifest and pdf requests without a valid key then get 401
    // before the counter moves, so they use up no list entry.
    if (quillo_route && control.value("checkAuth", true) && auth != "valid") {
      return {{"status", 401}, {"json", {{"error", "unauthorized"}}}, {"reason", "bad or missing key"}};
    }
    json answer;
    if (control.contains(route) && control[route].is_array() && !control[route].empty()) {
      const auto& list = control[route];
      // Example: the list [A, B] serves A, B, B, B…; the counter keeps growing while the index is
      // held at the last entry.
      const std::size_t i = counters_[route]++;
      answer = list[std::min(i, list.size() - 1)];
    } else if (control.contains(route) && control[route].is_object()) {
      // A single object in place of a list is served to every request.
      answer = control[route];
    } else {
      answer = default_answer(route);
    }
    // A list entry that is not an object becomes a 500 answer.
    if (!answer.is_object()) answer = {{"status", 500}, {"body", "control entry is not an object"}};
    return answer;
  }

  // Used when the program has no entry for the route. The manifest names o_.issue with four pages,
  // the pdf route generates a matching four-page sample, the webhook gets a 200 JSON reply and
  // anything else gets 404.
  json default_answer(const std::string& route) const {
    if (route == "manifest") {
      return {{"json", {{"enabled", true}, {"issue", {{"id", o_.issue}, {"pageCount", 4}}}}}};
    }
    if (route == "pdf") return {{"sample", {{"issue", o_.issue}, {"pages", 4}}}};
    if (route == "webhook") return {{"status", 200}, {"json", {{"message", "ok"}}}};
    return {{"status", 404}, {"body", "not found"}};
  }

  void respond(const json& answer, httplib::Response& res) {
    // status defaults to 200. The first of json, sample, bodyFile and body that is present
    // supplies the body, and contentType overrides the content type chosen here. An unreadable
    // bodyFile gives an empty body.
    res.status = answer.value("status", 200);
    std::string body;
    std::string type = "text/plain";
    if (answer.contains("json")) {
      body = answer["json"].dump();
      type = "application/json";
    } else if (answer.contains("sample")) {
      body = sample(answer["sample"]);
      type = "application/pdf";
    } else if (answer.contains("bodyFile")) {
      body = read_whole(answer["bodyFile"].get<std::string>()).value_or("");
      type = "application/pdf";
    } else if (answer.contains("body")) {
      body = answer["body"].get<std::string>();
    }
    type = answer.value("contentType", type);
    if (answer.contains("location")) res.set_header("Location", answer["location"].get<std::string>());
    if (answer.contains("headers") && answer["headers"].is_object()) {
      // Header values must be JSON strings for get<std::string>() to succeed.
      for (const auto& [k, v] : answer["headers"].items()) res.set_header(k.c_str(), v.get<std::string>());
    }
    res.set_content(body, type.c_str());
  }

  // ETag (a digest of the body) and Last-Modified (when this body was first served) on a PDF,
  // as `mode` allows ("both", "etag", "last-modified", "none"); an answer may set its own
  // "etag" or "lastModified" text. A matching If-None-Match, or else an If-Modified-Since
  // not older than Last-Modified, turns the answer into 304 without a body.
  void offer_validators(const httplib::Request& req, const json& answer, const std::string& mode,
                        httplib::Response& res) {
    std::optional<std::string> etag;
    std::optional<std::time_t> modified;
    if (mode == "both" || mode == "etag") {
      // The default ETag is the first 32 hex digits of the body's SHA-256, in quotes, so equal
      // bodies get equal tags.
      etag = answer.contains("etag") ? answer["etag"].get<std::string>()
                                     : "\"" + sha256_hex(res.body).substr(0, 32) + "\"";
    }
    if (mode == "both" || mode == "last-modified") {
      std::lock_guard lock(mutex_);
      // try_emplace keeps the time a body digest was first served. Last-Modified therefore stays
      // fixed for the same bytes and changes when the PDF changes.
      modified = first_served_.try_emplace(sha256_hex(res.body), std::time(nullptr)).first->second;
    }
    std::string modified_text;
    if (answer.contains("lastModified")) {
      modified_text = answer["lastModified"].get<std::string>();
    } else if (modified) {
      modified_text = http_date(*modified);
    }
    if (etag) res.set_header("ETag", *etag);
    if (!modified_text.empty()) res.set_header("Last-Modified", modified_text);

    bool not_modified = false;
    // When If-None-Match is present it alone decides, and If-Modified-Since is not consulted, as
    // HTTP specifies.
    if (req.has_header("If-None-Match")) {
      not_modified = etag && matches_etag(req.get_header_value("If-None-Match"), *etag);
    } else if (req.has_header("If-Modified-Since") && !modified_text.empty()) {
      const auto since = parse_http_date(req.get_header_value("If-Modified-Since"));
      const auto last = parse_http_date(modified_text);
      // An If-Modified-Since equal to or later than Last-Modified gives 304. A date that fails to
      // parse on either side never does.
      not_modified = since && last && *last <= *since;
    }
    if (not_modified) {
      res.status = 304;
      res.body.clear();
      // Both the body and the length recorded by set_content are cleared for the 304.
      res.content_length_ = 0;
    }
  }

  // Weak comparison against a list of entity tags, or "*".
  static bool matches_etag(const std::string& list, const std::string& etag) {
    // Spaces, tabs and a W/ prefix are stripped from both tags, which makes the comparison weak:
    // W/"a" matches "a".
    auto strip = [](std::string t) {
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
      if (t.starts_with("W/")) t.erase(0, 2);
      return t;
    };
    const std::string want = strip(etag);
    std::size_t start = 0;
    for (;;) {
      const std::size_t comma = list.find(',', start);
      // Example: the list "x", W/"a" checked against "a" strips its second item to "a", which
      // matches.
      const std::string item = strip(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (item == "*" || item == want) return true;
      if (comma == std::string::npos) return false;
      start = comma + 1;
    }
  }

  static std::string http_date(std::time_t t) {
    char text[64];
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    // The fixed HTTP date form, in UTC.
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
  }

  static std::optional<std::time_t> parse_http_date(const std::string& text) {
    std::tm tm {};
    const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The text must match the format completely, with nothing after it, and timegm reads tm as
    // UTC.
    if (end == nullptr || *end != '\0') return std::nullopt;
    return ::timegm(&tm);
  }

  // DIR/pdf-served.json: PDF bodies sent on the pdf route with status 200 ("transfers",
  // "bytes") and the 304 answers ("notModified"), since the start.
  void count_pdf(const httplib::Response& res) {
    std::lock_guard lock(count_mutex_);
    // 200 adds one transfer and the body size, 304 adds one notModified. Other statuses change no
    // count, but the file is still rewritten.
    if (res.status == 200) {
      ++pdf_transfers_;
      pdf_bytes_ += res.body.size();
    } else if (res.status == 304) {
      ++pdf_not_modified_;
    }
    // Replaced through a rename, so StandIn::pdf_served never reads a half-written file.
    write_replacing(o_.state / "pdf-served.json",
                    json{{"bytes", pdf_bytes_}, {"notModified", pdf_not_modified_}, {"transfers", pdf_transfers_}}.dump());
  }

  std::string sample(const json& layout) {
    quillo::tools::SampleIssue s;
    s.issue = layout.value("issue", o_.issue);
    s.pages = layout.value("pages", 4u);
    s.target_bytes = layout.value("bytes", std::size_t{0});
    s.seed = layout.value("seed", 1u);
    s.width = layout.value("width", 612.0);
    s.height = layout.value("height", 792.0);
    // The cache key is all six layout fields as a JSON array, so each distinct layout is generated
    // once and then reused.
    const std::string key = json{s.issue, s.pages, s.target_bytes, s.seed, s.width, s.height}.dump();
    // The lock is held during generation, so concurrent requests for a new layout build it once
    // and other requests for samples wait.
    std::lock_guard lock(sample_mutex_);
    auto it = samples_.find(key);
    if (it == samples_.end()) it = samples_.emplace(key, quillo::tools::sample_issue_pdf(s)).first;
    return it->second;
  }

  void log(const json& entry) {
    std::lock_guard lock(log_mutex_);
    std::ofstream out(o_.state / "requests.jsonl", std::ios::app);
    // The replace handler substitutes invalid UTF-8 instead of throwing. Each entry is appended as
    // one line, the form StandIn::requests reads.
    out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  }

  Options o_;
  std::mutex mutex_;
  std::uint64_t seq_ = 0;
  std::string control_text_;
  ino_t control_inode_ = 0;
  std::map<std::string, std::size_t> counters_;
  std::string validators_ = "both";
  std::map<std::string, std::time_t> first_served_;
  std::mutex count_mutex_;
  std::uint64_t pdf_bytes_ = 0;
  std::uint64_t pdf_transfers_ = 0;
  std::uint64_t pdf_not_modified_ = 0;
  std::mutex sample_mutex_;
  std::map<std::string, std::string> samples_;
  std::mutex log_mutex_;
};

// Exits with status 2 for bad usage, distinct from the 1 that main returns for start-up failures.
[[noreturn]] void usage(const std::string& why) {
  std::cerr << "quillo-demo-service: " << why << "\n"
            << "usage: quillo-demo-service --state DIR [--port N] [--control FILE] [--token-file FILE] [--issue ID]\n"
            << "The expected delivery key comes from QUILLO_DEMO_TOKEN or --token-file.\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  std::optional<fs::path> token_file;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as this option's value and advances i; an option with no value after
    // it ends the program.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--state") {
      o.state = value();
    } else if (a == "--port") {
      // std::stoi throws for text that is not a number.
      o.port = std::stoi(value());
    } else if (a == "--control") {
      o.control = value();
    } else if (a == "--token-file") {
      token_file = value();
    } else if (a == "--issue") {
      o.issue = value();
    } else {
      usage("unknown argument " + a);
    }
  }
  if (o.state.empty()) usage("--state is required");
  if (o.control.empty()) o.control = o.state / "control.json";
  // The token file takes precedence over QUILLO_DEMO_TOKEN; with neither, token stays empty.
  if (token_file) {
    auto t = read_whole(*token_file);
    if (!t) usage("cannot read the token file");
    while (!t->empty() && (t->back() == '\n' || t->back() == '\r')) t->pop_back();
    o.token = *t;
  } else if (const char* env = std::getenv("QUILLO_DEMO_TOKEN"); env != nullptr) {
    o.token = env;
  }
  // Without --issue, the id is "demo-" followed by the current UTC day as YYYY-MM-DD.
  if (o.issue.empty()) {
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::strftime(day, sizeof day, "%Y-%m-%d", std::gmtime(&now));
    o.issue = std::string("demo-") + day;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = parse(argc, argv);
  // uploads must exist before handle() saves bodies into it.
  fs::create_directories(options.state / "uploads");

  // SIGTERM and SIGINT stop the server; a thread waits for them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocking the signals before any thread starts makes every later thread inherit the mask. The
  // signals then stay pending until the stopper thread's sigwait takes them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  quillo::tools::Credentials creds;
  try {
    // Creates an authority and a server certificate for these names and the address; the
    // authority's certificate is saved as ca.pem for clients.
    creds = quillo::tools::make_credentials({"localhost", "quillo.news", "trmnl.com"}, {"127.0.0.1"});
  } catch (const std::exception& e) {
    std::cerr << "quillo-demo-service: " << e.what() << "\n";
    return 1;
  }
  write_replacing(options.state / "ca.pem", creds.ca_pem);

  httplib::SSLServer server(creds.server.get(), creds.server_key.get());
  if (!server.is_valid()) {
    std::cerr << "quillo-demo-service: TLS setup failed\n";
    return 1;
  }
  // Runs remember_connection for every connection, which fills current_ssl.
  SSL_CTX_set_info_callback(server.ssl_context(), remember_connection);
  // 48 worker threads, each serving a whole connection, which bounds how many connections can be
  // served at once.
  server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  // One request per connection, so the connection in current_ssl belongs to the request being
  // handled, and a cut ends only that request.
  server.set_keep_alive_max_count(1);
  // Bodies of up to 64 << 20 bytes (64 MiB) are accepted.
  server.set_payload_max_length(64u << 20);

  Service service(options);
  auto handler = [&service](const httplib::Request& req, httplib::Response& res) { service.handle(req, res); };
  // Every path on these methods reaches the same handler, and route_of tells the routes apart.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);

  int port = 0;
  // Port 0 asks the system for any free port.
  if (options.port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else {
    port = server.bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  }
  if (port <= 0) {
    std::cerr << "quillo-demo-service: cannot listen on 127.0.0.1\n";
    return 1;
  }
  // The port file is written through a rename only after binding, so whoever sees it can connect
  // at once; the URL also goes to stdout.
  write_replacing(options.state / "port", std::to_string(port));
  std::cout << "https://127.0.0.1:" << port << std::endl;

  std::thread stopper([&server, stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    // stop() makes listen_after_bind return, and main then exits with 0.
    server.stop();
  });
  stopper.detach();
  server.listen_after_bind();
  return 0;
}
