#pragma once
// The current issue as one run sees it: the manifest, the issue PDF (validated), then the
// manifest once more, which must still allow delivery and name the same issue.

#include "common/issue_id.hpp"
#include "service.hpp"

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillo {

// The issue and PDF digest a preview showed; delivery stops when the service has moved on.
struct Expectation {
  std::string issue;
  std::string sha256;
};

struct FetchRules {
  // The identifier rule: valid_issue_id, or valid_issue_characters for printing.
  bool (*valid_issue)(std::string_view) = valid_issue_id;
  PdfBytes bytes = PdfBytes::keep;
  std::optional<Expectation> expectation;
  // Asked once the issue is known and valid, before its PDF is fetched; true ends the fetch
  // there (the issue needs nothing more). A failure ends it with its message. With an
  // expectation it is asked first for the expected issue, before any request: true ends the
  // fetch as skipped for that issue without asking the service.
  std::function<std::expected<bool, std::string>(const std::string& issue)> skip;
};

struct CurrentIssue {
  enum class State { disabled, waiting, skipped, ready };
  State state = State::waiting;
  std::string issue;  // skipped and ready
  IssuePdf pdf;       // ready
};

// An expected issue that `skip` says needs nothing more ends there, unrequested. Otherwise
// reads the manifest: delivery disabled, or no issue yet, ends there. Otherwise the issue must
// pass the rule ("Invalid issue identifier") and, when one is expected, be that issue; `skip`
// may end it. Then the PDF is fetched and validated (fetch_issue_pdf), must have the expected
// digest and the manifest's page count, and the manifest is read again (by the PDF's curl run,
// right after it): it must still be
// enabled and name the same issue ("The latest edition or delivery permission changed; check
// again").
std::expected<CurrentIssue, std::string> fetch_current_issue(const std::string& base_url, const std::string& key,
                                                             const FetchRules& rules);

}  // namespace quillo
