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
  CurrentIssue current;
  const auto& expected = rules.expectation;
  // The issue the caller expects may already need nothing more: the records say so, and no
  // answer of the service could change that.
  if (expected && rules.skip && rules.valid_issue(expected->issue)) {
    auto skip = rules.skip(expected->issue);
    if (!skip) return std::unexpected(skip.error());
    if (*skip) {
      current.state = CurrentIssue::State::skipped;
      current.issue = expected->issue;
      return current;
    }
  }

  auto first = fetch_manifest(base_url, key);
  if (!first) return std::unexpected(first.error());
  if (!first->enabled) {
    current.state = CurrentIssue::State::disabled;
    return current;
  }
  if (!first->issue) return current;
  current.issue = *first->issue;
  const std::string& issue = current.issue;
  if (!rules.valid_issue(issue)) return fail(invalid_issue_message);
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

  // The manifest is read again right after the PDF, by the same curl run.
  auto pdf = fetch_issue_pdf(base_url, key, issue, rules.bytes, ManifestAfter::same_run);
  if (!pdf) return std::unexpected(pdf.error());
  if (expected && expected->sha256 != pdf->sha256) {
    return fail("The edition changed after preview. Check again before delivering");
  }
  if (first->page_count && *first->page_count != pdf->pages) return fail(page_count_mismatch_message);

  // Asked again on its own when that answer was not a whole one (a 304 to the PDF's condition).
  auto second = pdf->manifest_after ? read_manifest(*pdf->manifest_after) : fetch_manifest(base_url, key);
  if (!second) return std::unexpected(second.error());
  if (!second->enabled || second->issue != issue) return fail(edition_changed_message);
  current.state = CurrentIssue::State::ready;
  current.pdf = std::move(*pdf);
  return current;
}

}  // namespace quillo
