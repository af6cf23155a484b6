#include "service.hpp"

#include "common/utf8.hpp"
#include "eink/connection.hpp"
#include "issue_pdf.hpp"
#include "process.hpp"
#include "redact.hpp"
#include "state.hpp"

#include <algorithm>

namespace quillo {
namespace {

constexpr std::size_t max_key_bytes = 1024;
constexpr std::size_t max_download_issue_bytes = 160;

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string too_large_message(std::string_view path) {
  return path == manifest_path ? "The Quillo service sent an issue manifest larger than 1 MB"
                               : "The Quillo service sent an issue PDF larger than 256 MB";
}

}  // namespace

bool valid_base_url(std::string_view base_url) {
  return base_url.size() >= 8 && base_url.starts_with("https://") &&
         base_url.find_first_of("\n\r\"") == std::string_view::npos;
}

bool valid_key(std::string_view key) {
  if (key.empty() || key.size() > max_key_bytes) return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return ascii_alnum(c) || std::string_view("._~+/=-").find(c) != std::string_view::npos; });
}

std::string request_url(std::string_view base_url, std::string_view path) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

std::vector<std::string> http_arguments(std::string_view url) {
  return {"--fail-with-body", "--silent", "--show-error", "--max-time", "45", "--config", "-", std::string(url)};
}

std::string http_config(std::string_view key, std::size_t max_bytes) {
  return "header = \"Authorization: Bearer " + std::string(key) + "\"\n" + "globoff\n" +
         "max-filesize = " + std::to_string(max_bytes) + "\n";
}

std::size_t answer_limit(std::string_view path) {
  return path == manifest_path ? max_manifest_bytes : max_pdf_bytes;
}

std::expected<std::string, std::string> http(const std::string& base_url, const std::string& key,
                                             std::string_view path) {
  if (!valid_base_url(base_url) || !valid_key(key)) return fail(invalid_settings_message);
  const std::size_t limit = answer_limit(path);
  RunLimits limits;
  limits.output = limit;
  auto outcome = run_program(std::string(http_program), http_arguments(request_url(base_url, path)),
                             http_config(key, limit), ErrorOutput::collect, limits);
  if (!outcome) {
    if (outcome.error().stage == ProcessFailure::Stage::output_limit) return std::unexpected(too_large_message(path));
    return std::unexpected(outcome.error().message);
  }
  if (!outcome->success()) {
    // curl stops a transfer whose announced size is too large with status 63.
    if (outcome->exited && outcome->code == 63) return std::unexpected(too_large_message(path));
    // Whatever curl was told to show (a ~/.curlrc may say "verbose") stays free of the key.
    return std::unexpected(without("Quillo request failed: " + lossy_utf8(outcome->err), key));
  }
  return std::move(outcome->out);
}

std::expected<Manifest, std::string> read_manifest(std::string_view body) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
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

bool valid_issue_characters(std::string_view issue) {
  return std::all_of(issue.begin(), issue.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '_'; });
}

bool valid_download_issue(std::string_view issue) {
  return !issue.empty() && issue.size() <= max_download_issue_bytes && valid_issue_characters(issue);
}

std::expected<nlohmann::json, std::string> download(const std::string& base_url, const std::string& key,
                                                    std::uint64_t page_limit) {
  auto first_body = http(base_url, key, manifest_path);
  if (!first_body) return std::unexpected(first_body.error());
  auto first = read_manifest(*first_body);
  if (!first) return std::unexpected(first.error());
  if (!first->enabled) return nlohmann::json{{"state", "disabled"}};
  if (!first->issue) return nlohmann::json{{"state", "waiting"}};
  const std::string& issue = *first->issue;
  if (!valid_download_issue(issue)) return fail(invalid_issue_message);

  auto pdf = http(base_url, key, pdf_path);
  if (!pdf) return std::unexpected(pdf.error());
  auto pages = validate_pdf(*pdf);
  if (!pages) return std::unexpected(pages.error());
  if (first->page_count && *first->page_count != *pages) return fail(page_count_mismatch_message);

  auto second_body = http(base_url, key, manifest_path);
  if (!second_body) return std::unexpected(second_body.error());
  auto second = read_manifest(*second_body);
  if (!second) return std::unexpected(second.error());
  if (!second->enabled || second->issue != issue) return fail(edition_changed_message);

  auto dir = eink::connection_dir(base_url, key);
  if (!dir) return std::unexpected(dir.error());
  const std::string pdf_file = *dir + "/" + issue + ".pdf";
  if (auto written = atomic_write(pdf_file, *pdf); !written) return std::unexpected(written.error());
  nlohmann::json record = {{"issue", issue},
                           {"pageCount", *pages},
                           {"pdf", pdf_file},
                           {"printPages", std::min(page_limit, *pages)},
                           {"state", "ready"}};
  if (auto written = atomic_write(*dir + "/latest.json", to_json_text(record)); !written) {
    return std::unexpected(written.error());
  }
  return record;
}

}  // namespace quillo
