#include "service.hpp"

#include "common/result_lines.hpp"
#include "common/sha256.hpp"
#include "common/state_layout.hpp"
#include "common/tools.hpp"
#include "common/utf8.hpp"
#include "current_issue.hpp"
#include "feed_dir.hpp"
#include "issue_pdf.hpp"
#include "network_settings.hpp"
#include "process.hpp"
#include "prune.hpp"
#include "redact.hpp"
#include "state.hpp"
#include "stored_copy.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillo {
namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::string too_large_message(std::string_view path) {
  return path == manifest_path ? "The Quillo service sent an issue manifest larger than 1 MB"
                               : "The Quillo service sent an issue PDF larger than 256 MB";
}

constexpr std::size_t max_etag_bytes = 256;
constexpr std::size_t max_http_date_bytes = 64;
// Room for the lines curl appends beyond the largest answer accepted.
constexpr std::size_t answer_trailer_allowance = 64 * 1024;

// The line that separates a body from the status and the headers curl appends to it.
constexpr std::string_view trailer_mark = " quillo";

// What curl is told to append to every answer's body: the status, where a redirect would have
// led, and the validators.
const std::string answer_write_out =
    "write-out = \"\\n%{http_code}" + std::string(trailer_mark) +
    "\\n%{redirect_url}\\n%header{etag}\\n%header{last-modified}\\n\"\n";

// The host of an absolute URL, without any user information or port.
std::string url_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.starts_with('[')) url = url.substr(0, url.find(':'));
  return std::string(url);
}

// What curl said about a failed request: only its own error lines ("curl: (N) ..."), never
// what a ~/.curlrc asked it to show besides (a verbose or trace dump quotes the headers).
std::string curl_diagnosis(const ProcessOutcome& outcome) {
  std::string lines;
  std::string_view err(outcome.err);
  while (!err.empty()) {
    const std::size_t end = err.find('\n');
    const std::string_view line = err.substr(0, end);
    if (line.starts_with("curl: ")) lines += std::string(line) + "\n";
    if (end == std::string_view::npos) break;
    err.remove_prefix(end + 1);
  }
  if (lines.empty()) {
    lines = outcome.exited ? "curl: exit status " + std::to_string(outcome.code) + "\n"
                           : "curl: ended by signal " + std::to_string(outcome.code) + "\n";
  }
  return lossy_utf8(lines);
}

// A value between double quotes in curl's configuration.
std::string config_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// The answer to a redirect (a 3xx other than 304), which is never followed: the failure that
// names where it led.
std::optional<std::string> redirect_failure(const PdfAnswer& answer, std::string_view key) {
  if (answer.status < 300 || answer.status >= 400 || answer.status == 304) return std::nullopt;
  const std::string host = url_host(answer.redirect);
  return "Quillo request failed: the service redirected the request (HTTP " + std::to_string(answer.status) + ") " +
         (host.empty() ? std::string("without a location") : "to " + without_secrets(without(lossy_utf8(host), key))) +
         "; redirects are not followed";
}

// Runs curl with `args` and `config` on its standard input, its output cut off past `limit`
// bytes; curl's output, or the messages of `http` (`path` names the bound that was passed;
// for a transfer curl refused as too large, `refused`, given what curl wrote, when there is one).
std::expected<std::string, std::string> run_curl(const std::string& key, const std::vector<std::string>& args,
                                                 const std::string& config, std::size_t limit, std::string_view path,
                                                 std::string_view (*refused)(const std::string& out) = nullptr) {
  auto network = network_config();
  if (!network) return std::unexpected(network.error());
  RunLimits limits;
  limits.output = limit + answer_trailer_allowance;
  auto outcome = run_program(std::string(tools::curl), args, config + *network, ErrorOutput::collect, limits);
  if (!outcome) {
    if (outcome.error().stage == ProcessFailure::Stage::output_limit) return std::unexpected(too_large_message(path));
    return std::unexpected(outcome.error().message);
  }
  if (!outcome->success()) {
    // curl stops a transfer whose announced size is too large with status 63.
    if (outcome->exited && outcome->code == 63) {
      return std::unexpected(too_large_message(refused != nullptr ? refused(outcome->out) : path));
    }
    return std::unexpected("Quillo request failed: " + without_secrets(without(curl_diagnosis(*outcome), key)));
  }
  return std::move(outcome->out);
}

// One request through curl with the given configuration text (answer_write_out is added), its
// output cut off past `limit` bytes; the answer, or the messages of `http`. A redirect (a 3xx
// answer other than 304) is never followed and fails, naming where it led.
std::expected<PdfAnswer, std::string> request(const std::string& base_url, const std::string& key,
                                              std::string_view path, const std::string& config, std::size_t limit) {
  if (!valid_base_url(base_url) || !valid_key(key)) return fail(invalid_settings_message);
  auto out = run_curl(key, http_arguments(request_url(base_url, path)), config + answer_write_out, limit, path);
  if (!out) return std::unexpected(out.error());
  auto answer = split_pdf_answer(std::move(*out));
  if (!answer) return fail("Quillo request failed: the answer could not be read");
  if (answer->body.size() > limit) return std::unexpected(too_large_message(path));
  if (auto redirected = redirect_failure(*answer, key)) return std::unexpected(*redirected);
  return std::move(*answer);
}

// What curl is told to append to each answer of a run with two requests: the trailer of
// answer_write_out, then the body's size, which tells where one answer ends and the next
// begins.
const std::string sized_write_out =
    "write-out = \"\\n%{http_code}" + std::string(trailer_mark) +
    "\\n%{redirect_url}\\n%header{etag}\\n%header{last-modified}\\n%{size_download}\\n\"\n";

// Two requests in one curl run, one after the other over one connection and with the same
// options: the PDF with the configuration `pdf_config_text`, then the manifest. curl stops at
// the first that fails (--fail-early); the messages are those of `request`. The manifest's
// answer is kept only when it is a 2xx one: it went with the PDF's conditional header, which
// a service may answer for the manifest too.
std::expected<std::pair<PdfAnswer, std::optional<std::string>>, std::string> request_pdf_then_manifest(
    const std::string& base_url, const std::string& key, const std::string& pdf_config_text) {
  if (!valid_base_url(base_url) || !valid_key(key)) return fail(invalid_settings_message);
  // Both URLs go into the configuration, in order.
  std::vector<std::string> args = http_arguments(request_url(base_url, pdf_path));
  args.pop_back();
  // After "-q", which curl honours only as the very first argument.
  args.insert(args.begin() + 1, "--fail-early");
  const std::string config = pdf_config_text + sized_write_out + "url = " + config_quoted(request_url(base_url, pdf_path)) +
                             "\nurl = " + config_quoted(request_url(base_url, manifest_path)) + "\n";
  // A whole answer before the refusal was the PDF's: the manifest was refused.
  const auto refused = [](const std::string& out) {
    return split_sized_answers(out, 1) || split_sized_answers(out, 2) ? manifest_path : pdf_path;
  };
  auto out = run_curl(key, args, config, max_issue_pdf_bytes + max_manifest_bytes, pdf_path, refused);
  if (!out) return std::unexpected(out.error());
  auto answers = split_sized_answers(std::move(*out), 2);
  if (!answers) return fail("Quillo request failed: the answer could not be read");
  PdfAnswer& pdf = (*answers)[0];
  PdfAnswer& manifest = (*answers)[1];
  if (pdf.body.size() > max_issue_pdf_bytes) return std::unexpected(too_large_message(pdf_path));
  if (auto redirected = redirect_failure(pdf, key)) return std::unexpected(*redirected);
  if (manifest.body.size() > max_manifest_bytes) return std::unexpected(too_large_message(manifest_path));
  if (auto redirected = redirect_failure(manifest, key)) return std::unexpected(*redirected);
  std::optional<std::string> body;
  if (manifest.status >= 200 && manifest.status < 300) body = std::move(manifest.body);
  return std::pair{std::move(pdf), std::move(body)};
}

bool is_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The validator kept for `issue` in the feed directory `dir`, if any.
std::optional<PdfValidator> kept_validator(const std::string& dir, const std::string& issue) {
  auto text = read_whole_file(dir + "/" + std::string(validator_file));
  if (!text) return std::nullopt;
  auto validator = read_validator(*text);
  if (!validator || validator->issue != issue) return std::nullopt;
  return validator;
}

// Replaces `path` with `bytes` unless it is a regular file that holds exactly those bytes
// already (a symbolic link there is replaced by the file).
std::expected<void, std::string> write_if_changed(const std::string& path, std::string_view bytes) {
  if (!stored_copy(path)) return atomic_write(path, bytes);
  if (file_holds(path, bytes)) return {};
  return atomic_write(path, bytes);
}

}  // namespace

bool valid_base_url(std::string_view base_url) {
  return base_url.size() >= 8 && base_url.starts_with("https://") &&
         base_url.find_first_of("\n\r\"") == std::string_view::npos;
}

std::string request_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

std::vector<std::string> http_arguments(std::string_view url) {
  return {"-q", "--fail-with-body", "--silent", "--show-error", "--max-time", "45",    "--no-location",
          "--max-redirs",     "0",        "--proto",      "=https",     "--proto-redir", "=https",
          "--no-verbose",     "--stderr", "/dev/stderr",  "--config",   "-",     std::string(url)};
}

std::string http_config(std::string_view key, std::size_t max_bytes) {
  return "header = \"Authorization: Bearer " + std::string(key) + "\"\n" + "globoff\n" +
         "max-filesize = " + std::to_string(max_bytes) + "\n";
}

std::size_t answer_limit(std::string_view path) {
  return path == manifest_path ? max_manifest_bytes : max_issue_pdf_bytes;
}

std::expected<std::string, std::string> http(const std::string& base_url, const std::string& key,
                                             std::string_view path) {
  const std::size_t limit = answer_limit(path);
  auto answer = request(base_url, key, path, http_config(key, limit), limit);
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->body);
}

bool valid_etag(std::string_view etag) {
  if (etag.size() > max_etag_bytes) return false;
  if (etag.starts_with("W/")) etag.remove_prefix(2);
  if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return false;
  return std::all_of(etag.begin() + 1, etag.end() - 1, [](char c) { return c > 0x20 && c < 0x7F && c != '"'; });
}

bool valid_http_date(std::string_view date) {
  return !date.empty() && date.size() <= max_http_date_bytes &&
         std::all_of(date.begin(), date.end(), [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
}

std::string validator_text(const PdfValidator& validator) {
  nlohmann::json record = {{"issue", validator.issue}, {"pageCount", validator.page_count}, {"sha256", validator.sha256}};
  if (!validator.etag.empty()) record["etag"] = validator.etag;
  if (!validator.last_modified.empty()) record["lastModified"] = validator.last_modified;
  if (validator.copy) record["stored"] = stored_copy_json(*validator.copy);
  return to_json_text(record);
}

std::optional<PdfValidator> read_validator(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    auto found = json.find(name);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  PdfValidator v;
  auto issue = text_member("issue");
  auto sha256 = text_member("sha256");
  auto pages = json.find("pageCount");
  if (!issue || !valid_issue_id(*issue) || !sha256 || !is_hex_digest(*sha256) || pages == json.end() ||
      !pages->is_number_unsigned()) {
    return std::nullopt;
  }
  v.issue = *issue;
  v.sha256 = *sha256;
  v.page_count = pages->get<std::uint64_t>();
  v.etag = text_member("etag").value_or("");
  v.last_modified = text_member("lastModified").value_or("");
  if (!v.etag.empty() && !valid_etag(v.etag)) return std::nullopt;
  if (!v.last_modified.empty() && !valid_http_date(v.last_modified)) return std::nullopt;
  if (v.etag.empty() && v.last_modified.empty()) return std::nullopt;
  // A record of the file that is not one is left out: the bytes are then looked at instead.
  if (auto stored = json.find("stored"); stored != json.end()) v.copy = read_stored_copy(*stored);
  return v;
}

std::string pdf_config(std::string_view key, const std::optional<PdfValidator>& validator) {
  std::string config = http_config(key, max_issue_pdf_bytes);
  if (validator && !validator->etag.empty()) {
    config += "header = " + config_quoted("If-None-Match: " + validator->etag) + "\n";
  } else if (validator && !validator->last_modified.empty()) {
    config += "header = " + config_quoted("If-Modified-Since: " + validator->last_modified) + "\n";
  }
  return config;
}

namespace {

// The answer whose trailer ends `out`, without its body, and where the body ends.
std::optional<std::pair<PdfAnswer, std::size_t>> read_trailer(std::string_view out) {
  // body "\n" status mark "\n" redirect "\n" etag "\n" last-modified "\n"
  if (out.empty() || out.back() != '\n') return std::nullopt;
  std::size_t end = out.size() - 1;
  std::string_view fields[4];
  for (int i = 3; i >= 0; --i) {
    if (end == 0) return std::nullopt;
    const std::size_t nl = out.rfind('\n', end - 1);
    if (nl == std::string_view::npos) return std::nullopt;
    fields[i] = out.substr(nl + 1, end - nl - 1);
    end = nl;
  }
  const std::string_view status = fields[0];
  if (status.size() != 3 + trailer_mark.size() || !status.ends_with(trailer_mark) ||
      !std::all_of(status.begin(), status.begin() + 3, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  PdfAnswer answer;
  answer.status = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
  answer.redirect = std::string(fields[1]);
  answer.etag = std::string(fields[2]);
  answer.last_modified = std::string(fields[3]);
  return std::pair{std::move(answer), end};
}

}  // namespace

std::optional<PdfAnswer> split_pdf_answer(std::string out) {
  auto trailer = read_trailer(out);
  if (!trailer) return std::nullopt;
  out.resize(trailer->second);
  trailer->first.body = std::move(out);
  return std::move(trailer->first);
}

std::optional<std::vector<PdfAnswer>> split_sized_answers(std::string out, std::size_t count) {
  std::vector<PdfAnswer> answers(count);
  std::size_t end = out.size();
  for (std::size_t i = count; i-- > 0;) {
    const std::string_view rest(out.data(), end);
    // The last line is the body's size, in decimal.
    if (rest.size() < 2 || rest.back() != '\n') return std::nullopt;
    const std::size_t nl = rest.rfind('\n', rest.size() - 2);
    if (nl == std::string_view::npos) return std::nullopt;
    const std::string_view digits = rest.substr(nl + 1, rest.size() - nl - 2);
    if (digits.empty() || digits.size() > 12 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    const std::size_t size = std::stoull(std::string(digits));
    auto trailer = read_trailer(rest.substr(0, nl + 1));
    if (!trailer || trailer->second < size) return std::nullopt;
    answers[i] = std::move(trailer->first);
    const std::size_t body_start = trailer->second - size;
    if (i == 0 && body_start == 0) {
      // The first answer's body starts the output: it keeps the output's bytes, uncopied.
      out.resize(size);
      answers[i].body = std::move(out);
    } else {
      answers[i].body.assign(out, body_start, size);
    }
    end = body_start;
  }
  if (end != 0) return std::nullopt;
  return answers;
}

namespace {

// The stored copy as a 304 lets it serve: nothing when it is no longer the bytes the
// validator was kept with. See fetch_issue_pdf.
std::optional<IssuePdf> trusted_copy(const std::string& path, const PdfValidator& validator, PdfBytes bytes) {
  const auto now = stored_copy(path);
  const CopyMatch match = validator.copy ? compare_copy(*validator.copy, now) : CopyMatch::status_changed;
  if (match == CopyMatch::different) return std::nullopt;
  IssuePdf pdf{std::string(), validator.page_count, validator.sha256, true, std::nullopt, std::nullopt};
  if (bytes == PdfBytes::keep) {
    auto stored = read_whole_file(path, max_issue_pdf_bytes);
    if (!stored) return std::nullopt;
    // The recorded file, unchanged while it was read; else its bytes must have the digest.
    if (match == CopyMatch::same ? stored_copy(path) != now : sha256_hex(*stored) != validator.sha256) {
      return std::nullopt;
    }
    pdf.bytes = std::move(*stored);
    return pdf;
  }
  if (match == CopyMatch::same) return pdf;
  // Recorded by an earlier version without the file, or linked since: its bytes decide, and
  // the file is recorded afresh.
  auto checked = certify_copy(path, validator.sha256, max_issue_pdf_bytes);
  if (!checked.matches) return std::nullopt;
  if (checked.copy && checked.copy != validator.copy) {
    pdf.validator = validator;
    pdf.validator->copy = checked.copy;
  }
  return pdf;
}

}  // namespace

std::expected<IssuePdf, std::string> fetch_issue_pdf(const std::string& base_url, const std::string& key,
                                                    const std::string& issue, PdfBytes bytes, ManifestAfter then) {
  // A validator belongs to one issue of one feed directory, and is only ever sent from there.
  auto dir = feed_dir_path(base_url, key);
  std::optional<PdfValidator> validator;
  if (dir && valid_issue_id(issue)) validator = kept_validator(*dir, issue);

  for (;;) {
    std::optional<std::string> manifest;
    std::expected<PdfAnswer, std::string> answer;
    if (then == ManifestAfter::same_run) {
      auto both = request_pdf_then_manifest(base_url, key, pdf_config(key, validator));
      if (!both) return std::unexpected(both.error());
      answer = std::move(both->first);
      manifest = std::move(both->second);
    } else {
      answer = request(base_url, key, pdf_path, pdf_config(key, validator), max_issue_pdf_bytes);
      if (!answer) return std::unexpected(answer.error());
    }

    if (validator && answer->status == 304) {
      // Not modified: the stored copy serves, once it is still the bytes kept with the validator.
      if (auto stored = trusted_copy(*dir + "/" + issue + ".pdf", *validator, bytes)) {
        stored->manifest_after = std::move(manifest);
        return std::move(*stored);
      }
      validator.reset();
      continue;
    }

    auto pages = validate_pdf(answer->body);
    if (!pages) return std::unexpected(pages.error());
    IssuePdf pdf;
    pdf.sha256 = sha256_hex(answer->body);
    pdf.pages = *pages;
    pdf.bytes = std::move(answer->body);
    pdf.manifest_after = std::move(manifest);
    const bool etag = valid_etag(answer->etag);
    const bool modified = valid_http_date(answer->last_modified);
    if (etag || modified) {
      pdf.validator = PdfValidator{issue, etag ? answer->etag : std::string(), modified ? answer->last_modified : std::string(),
                                   pdf.sha256, pdf.pages, std::nullopt};
    }
    return pdf;
  }
}

std::expected<Manifest, std::string> read_manifest(std::string_view body) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // The reader's message quotes what it read: outside text.
    return std::unexpected(without_secrets(e.what()));
  }
  Manifest manifest;
  if (!json.is_object()) return manifest;
  if (auto enabled = json.find("enabled"); enabled != json.end()) manifest.enabled = enabled->is_boolean() && enabled->get<bool>();
  auto issue = json.find("issue");
  if (issue == json.end() || !issue->is_object()) return manifest;
  if (auto id = issue->find("id"); id != issue->end() && id->is_string()) manifest.issue = id->get<std::string>();
  if (auto count = issue->find("pageCount"); count != issue->end()) {
    if (count->is_number_unsigned()) {
      manifest.page_count = count->get<std::uint64_t>();
    } else if (count->is_number_integer() && count->get<std::int64_t>() >= 0) {
      manifest.page_count = static_cast<std::uint64_t>(count->get<std::int64_t>());
    }
  }
  return manifest;
}

std::expected<std::string, std::string> keep_in_feed(const std::string& base_url, const std::string& key,
                                                    const std::string& issue, const IssuePdf& pdf) {
  auto dir = feed_dir(base_url, key);
  if (!dir) return std::unexpected(dir.error());
  // Temporaries of runs killed while they replaced a file here, long since dead.
  sweep_temporaries(*dir, "", ".tmp", stale_temporary_age);
  const std::string validator_path = *dir + "/" + std::string(validator_file);
  // Recorded as stored here, which is what lets pruning remove it later; a record that cannot
  // be written costs only disk space.
  if (pdf.stored) {
    (void)note_stored_issue(*dir, issue);
    // The stored copy's bytes were looked at again: its record is renewed.
    if (pdf.validator) {
      if (auto written = write_if_changed(validator_path, validator_text(*pdf.validator)); !written) {
        return std::unexpected(written.error());
      }
    }
    return dir;
  }
  const std::string pdf_file = *dir + "/" + issue + ".pdf";
  if (auto written = write_if_changed(pdf_file, pdf.bytes); !written) return std::unexpected(written.error());
  (void)note_stored_issue(*dir, issue);
  // The validator describes the stored bytes; without one the next request is a plain one.
  if (pdf.validator) {
    PdfValidator validator = *pdf.validator;
    // The file as written, once its bytes are checked on disk, lets a 304 trust it unread.
    validator.copy = certify_copy(pdf_file, pdf.sha256, max_issue_pdf_bytes).copy;
    if (auto written = write_if_changed(validator_path, validator_text(validator)); !written) {
      return std::unexpected(written.error());
    }
  } else if (::unlink(validator_path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(os_error(errno));
  }
  return dir;
}

std::expected<nlohmann::json, std::string> download(const std::string& base_url, const std::string& key,
                                                    std::uint64_t page_limit) {
  // A stored copy that is still current stays where it is: its bytes are not needed here.
  FetchRules rules;
  rules.bytes = PdfBytes::when_new;
  auto current = fetch_current_issue(base_url, key, rules);
  if (!current) return std::unexpected(current.error());
  if (current->state == CurrentIssue::State::disabled) return nlohmann::json{{"state", result_lines::download_disabled}};
  if (current->state == CurrentIssue::State::waiting) return nlohmann::json{{"state", result_lines::download_waiting}};
  const std::string& issue = current->issue;
  const IssuePdf& pdf = current->pdf;

  auto dir = keep_in_feed(base_url, key, issue, pdf);
  if (!dir) return std::unexpected(dir.error());
  const std::string pdf_file = *dir + "/" + issue + ".pdf";
  nlohmann::json record = {{"issue", issue},
                           {"pageCount", pdf.pages},
                           {"pdf", pdf_file},
                           {"printPages", std::min(page_limit, pdf.pages)},
                           {"state", result_lines::download_ready}};
  const std::string record_file = *dir + "/" + std::string(state_layout::latest_record);
  if (auto written = write_if_changed(record_file, to_json_text(record)); !written) {
    return std::unexpected(written.error());
  }
  return record;
}

}  // namespace quillo
