#include "current_issue.hpp"

namespace quillo {
namespace {

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

std::expected<Manifest, std::string> fetch_manifest(const std::string& base_url, const std::string& key) {
  auto body = http(base_url, key, manifest_path);
  if (!body) return std::unexpected(body.error());
  return read_manifest(*body);
}

}  // namespace

std::expected<CurrentIssue, std::string> fetch_current_issue(const std::string& base_url, const std::string& key,
                                                             const FetchRules& rules) {
  auto first = fetch_manifest(base_url, key);
  if (!first) return std::unexpected(first.error());
  CurrentIssue current;
  if (!first->enabled) {
    current.state = CurrentIssue::State::disabled;
    return current;
  }
  if (!first->issue) return current;
  current.issue = *first->issue;
  const std::string& issue = current.issue;
  if (!rules.valid_issue(issue)) return fail(invalid_issue_message);
  const auto& expected = rules.expectation;
  if (expected && expected->issue != issue) {
    return fail("The latest edition changed after preview. Check again before delivering");
  }
  if (rules.skip) {
    auto skip = rules.skip(issue);
    if (!skip) return std::unexpected(skip.error());
    if (*skip) {
      current.state = CurrentIssue::State::skipped;
      return current;
    }
  }

  auto pdf = fetch_issue_pdf(base_url, key, issue, rules.bytes);
  if (!pdf) return std::unexpected(pdf.error());
  if (expected && expected->sha256 != pdf->sha256) {
    return fail("The edition changed after preview. Check again before delivering");
  }
  if (first->page_count && *first->page_count != pdf->pages) return fail(page_count_mismatch_message);

  auto second = fetch_manifest(base_url, key);
  if (!second) return std::unexpected(second.error());
  if (!second->enabled || second->issue != issue) return fail(edition_changed_message);
  current.state = CurrentIssue::State::ready;
  current.pdf = std::move(*pdf);
  return current;
}

}  // namespace quillo
