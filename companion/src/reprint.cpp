#include "reprint.hpp"

#include "common/issue_id.hpp"
#include "common/state_layout.hpp"
#include "eink/pacing.hpp"
#include "issue_pdf.hpp"
#include "marker.hpp"
#include "printing.hpp"
#include "state.hpp"
#include "termination.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <variant>

namespace quillo {
namespace {

using Result = std::expected<void, std::string>;

Result fail(std::string message) { return std::unexpected(std::move(message)); }

// The issue's own receipt as an object. A printed issue whose receipt is not one (emptied,
// damaged) is not printed again: its record could not be kept.
std::expected<nlohmann::json, std::string> read_receipt(const std::string& path, const std::string& issue) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(issue + " has no print receipt; only a printed issue can be printed again.");
    return std::unexpected(os_error(errno));
  }
  auto text = read_whole_file(path);
  nlohmann::json receipt = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!receipt.is_object()) {
    return std::unexpected("The receipt of " + issue + " cannot be read, so nothing was printed: " + path);
  }
  return receipt;
}

}  // namespace

std::string stored_copy_gone(const std::string& issue) {
  return "The stored copy of " + issue + " is gone; it can be printed again once the service offers it.";
}

Result reprint(const std::string& printer, const std::string& issue, std::uint64_t page_limit) {
  if (issue.empty() || !valid_issue_characters(issue)) return fail(std::string(invalid_issue_message));
  auto dir = state_dir();
  if (!dir) return fail(dir.error());
  const std::string marker = *dir + "/" + std::string(state_layout::print_marker);
  if (auto found = marker_state(marker)) return fail(marker_message(*found));
  if (auto kept = keep_upgraded_receipt(*dir); !kept) return kept;
  const std::string receipt_path = issue_receipt_path(*dir, issue);
  if (auto receipt = read_receipt(receipt_path, issue); !receipt) return fail(receipt.error());

  // The copy print stored and handed to lp, checked again as print checks a download.
  const std::string pdf_path = *dir + "/" + issue + ".pdf";
  struct stat st {};
  if (::lstat(pdf_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(stored_copy_gone(issue));
    return fail(os_error(errno));
  }
  auto bytes = read_whole_file(pdf_path, max_issue_pdf_bytes, issue_pdf_size_message);
  if (!bytes) return fail(bytes.error());
  auto pages = validate_pdf(*bytes, pdf_path);
  if (!pages) return fail(pages.error());
  auto sealed = sealed_copy(*bytes);
  if (!sealed) return fail(sealed.error());

  // From the claim on, SIGTERM waits until the job's outcome is stored.
  TerminationHold hold;
  const nlohmann::json claim = {{"issue", issue}, {"printer", printer}, {"state", reprint_marker_state}};
  auto claimed = claim_marker(marker, to_json_text(claim));
  if (!claimed) return fail(claimed.error());
  if (auto* found = std::get_if<MarkerFound>(&*claimed)) return fail(marker_message(*found));
  MarkerLock& lock = std::get<MarkerLock>(*claimed);

  // Read again under the claim: a reprint that finished meanwhile added its job.
  auto receipt = read_receipt(receipt_path, issue);
  if (!receipt) {
    (void)lock.remove();
    return fail(receipt.error());
  }

  auto answer = run_lp(printer, page_limit, *pages, issue, sealed->get());
  if (!answer) {
    // The issue has its receipt, so print never sends it again whatever became of this job:
    // the marker goes, and later issues are not held back by a copy the person asked for.
    if (auto removed = lock.remove(); !removed) return removed;
    return fail(answer.error());
  }
  nlohmann::json& reprints = (*receipt)["reprints"];
  if (!reprints.is_array()) reprints = nlohmann::json::array();
  reprints.push_back({{"printedAt", eink::now()}, {"printer", printer}, {"receipt", *answer}});
  auto written = atomic_write(receipt_path, to_json_text(*receipt, JsonStyle::pretty));
  if (auto removed = lock.remove(); !removed) return removed;
  if (!written) return fail("Printed " + issue + " again, but its receipt could not be updated: " + written.error());
  std::cout << "Printed " << issue << " again" << (answer->empty() ? "." : ": " + *answer) << '\n' << std::flush;
  return {};
}

}  // namespace quillo
