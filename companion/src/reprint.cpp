#include "reprint.hpp"

#include "common/issue_id.hpp"
#include "common/records.hpp"
#include "common/sha256.hpp"
#include "common/state_layout.hpp"
#include "eink/pacing.hpp"
#include "issue_pdf.hpp"
#include "marker.hpp"
#include "output.hpp"
#include "printing.hpp"
#include "state.hpp"
#include "termination.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <tuple>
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

std::optional<std::string> string_member(const nlohmann::json& record, const char* key) {
  if (!record.is_object()) return std::nullopt;
  auto found = record.find(key);
  if (found == record.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The digest of the edition the receipt says was printed: its own, or, for a receipt of an
// earlier version, the one the latest reprint recorded.
std::optional<std::string> printed_digest(const nlohmann::json& receipt) {
  if (auto own = string_member(receipt, records::digest)) return own;
  auto reprints = receipt.find(records::reprints);
  if (reprints == receipt.end() || !reprints->is_array()) return std::nullopt;
  for (auto job = reprints->rbegin(); job != reprints->rend(); ++job) {
    if (auto digest = string_member(*job, records::digest)) return digest;
  }
  return std::nullopt;
}

// The last page of the receipt's "1-{last}" range, when it has one.
std::optional<std::uint64_t> last_page(const nlohmann::json& receipt) {
  auto range = string_member(receipt, records::page_range);
  if (!range || !range->starts_with("1-")) return std::nullopt;
  std::uint64_t last = 0;
  const char* begin = range->data() + 2;
  const char* end = range->data() + range->size();
  auto [stop, error] = std::from_chars(begin, end, last);
  if (error != std::errc() || stop != end || last < 1) return std::nullopt;
  return last;
}

bool later(const struct stat& a, const struct stat& b) {
  return std::tie(a.st_mtim.tv_sec, a.st_mtim.tv_nsec) > std::tie(b.st_mtim.tv_sec, b.st_mtim.tv_nsec);
}

// The bytes of the edition that was printed. With a recorded digest: Quillo's own copy, only
// while it holds those bytes. A receipt of an earlier version records none; its issue's copy
// was "{issue}.pdf" in the state directory, which is taken only while it is a plain file that
// has not changed since the receipt was written.
std::expected<std::string, std::string> printed_edition(const std::string& dir, const std::string& issue,
                                                        const std::string& receipt_path,
                                                        const std::optional<std::string>& digest) {
  const std::string path = digest ? issue_copy_path(dir, issue) : dir + "/" + issue + ".pdf";
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(stored_copy_gone(issue));
    return std::unexpected(os_error(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(stored_copy_changed(issue));
  if (!digest) {
    struct stat receipt {};
    if (::stat(receipt_path.c_str(), &receipt) != 0) return std::unexpected(os_error(errno));
    if (later(st, receipt)) return std::unexpected(stored_copy_changed(issue));
  }
  auto bytes = read_whole_file(path, max_issue_pdf_bytes, issue_pdf_size_message);
  if (!bytes) return std::unexpected(bytes.error());
  if (digest && sha256_hex(*bytes) != *digest) return std::unexpected(stored_copy_changed(issue));
  return bytes;
}

std::string reprint_failure(const std::string& issue, const LpFailure& failure) {
  if (failure.kind != LpFailure::Kind::uncertain) return submission_message(issue, failure);
  return "It is not known whether the reprint of " + issue +
         " was queued: the print system gave no answer. Look at the printer; ask again if nothing came out.";
}

}  // namespace

std::string stored_copy_gone(const std::string& issue) {
  return "The stored copy of " + issue + " is gone; it can be printed again once the service offers it.";
}

std::string stored_copy_changed(const std::string& issue) {
  return "The stored copy of " + issue + " is not the edition that was printed; it was changed after printing, so "
         "it was not sent to the printer.";
}

Result record_failed_reprint(const std::string& dir, const std::string& issue, const nlohmann::json& marker,
                             std::uint64_t started) {
  const std::string path = issue_receipt_path(dir, issue);
  auto receipt = read_receipt(path, issue);
  if (!receipt) return fail(receipt.error());
  nlohmann::json entry = {{records::outcome, records::outcome_uncertain},
                          {records::printer, string_member(marker, records::printer).value_or("")},
                          {records::recorded_at, eink::now()},
                          {records::started_at, started}};
  if (marker.is_object()) {
    if (auto at = marker.find(records::started_at); at != marker.end() && at->is_number_unsigned()) {
      entry[records::started_at] = *at;
    }
    for (const char* key : {records::outcome, records::cause, records::diagnosis}) {
      if (auto value = string_member(marker, key)) entry[key] = *value;
    }
  }
  nlohmann::json& failed = (*receipt)[records::failed_reprints];
  if (!failed.is_array()) failed = nlohmann::json::array();
  failed.push_back(std::move(entry));
  return atomic_write(path, to_json_text(*receipt, JsonStyle::pretty));
}

Result reprint(const std::string& printer, const std::string& issue, std::uint64_t page_limit, bool limit_given) {
  if (issue.empty() || !valid_issue_characters(issue)) return fail(std::string(invalid_issue_message));
  auto dir = state_dir();
  if (!dir) return fail(dir.error());
  const std::string marker = *dir + "/" + std::string(state_layout::print_marker);
  std::string note;
  auto hold = find_print_hold(*dir, &note);
  if (!note.empty()) output::out_line(note);
  if (!hold) return fail(hold.error());
  if (*hold) return fail(hold_message(**hold));
  if (auto kept = keep_upgraded_receipt(*dir); !kept) return kept;
  const std::string receipt_path = issue_receipt_path(*dir, issue);
  auto first = read_receipt(receipt_path, issue);
  if (!first) return fail(first.error());

  // The edition that was printed, checked again as print checks a download.
  const std::optional<std::string> digest = printed_digest(*first);
  auto bytes = printed_edition(*dir, issue, receipt_path, digest);
  if (!bytes) return fail(bytes.error());
  const std::string edition = sha256_hex(*bytes);
  auto pages = validate_pdf(*bytes, digest ? issue_copy_path(*dir, issue) : *dir + "/" + issue + ".pdf");
  if (!pages) return fail(pages.error());
  // The pages printed the first time, unless the person asked for a limit.
  const std::uint64_t limit = limit_given ? page_limit : last_page(*first).value_or(page_limit);
  auto sealed = sealed_copy(*bytes);
  if (!sealed) return fail(sealed.error());

  // From the claim on, SIGTERM waits until the job's outcome is stored.
  TerminationHold hold_termination;
  const nlohmann::json claim = {{records::issue, issue},
                                {records::printer, printer},
                                {records::started_at, eink::now()},
                                {records::state, reprint_marker_state}};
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
  // A receipt of an earlier version: from now on Quillo keeps this edition as its own copy.
  if (!digest) {
    if (auto kept = atomic_write(issue_copy_path(*dir, issue), *bytes); !kept) {
      (void)lock.remove();
      return kept;
    }
  }

  auto answer = run_lp(printer, limit, *pages, issue, sealed->get());
  if (!answer) {
    // The issue has its receipt, so print never sends it again whatever became of this job:
    // the failure is recorded there, the marker goes, and later issues are not held back by a
    // copy the person asked for.
    auto recorded = record_failed_reprint(*dir, issue, with_outcome(claim, answer.error()), eink::now());
    if (auto removed = lock.remove(); !removed) return removed;
    if (!recorded) return fail(reprint_failure(issue, answer.error()) + " (" + recorded.error() + ")");
    return fail(reprint_failure(issue, answer.error()));
  }
  nlohmann::json& reprints = (*receipt)[records::reprints];
  if (!reprints.is_array()) reprints = nlohmann::json::array();
  reprints.push_back({{records::digest, edition},
                      {records::page_range, page_range(limit, *pages)},
                      {records::printed_at, eink::now()},
                      {records::printer, printer},
                      {records::receipt, *answer}});
  auto written = atomic_write(receipt_path, to_json_text(*receipt, JsonStyle::pretty));
  if (auto removed = lock.remove(); !removed) return removed;
  if (!written) return fail("Printed " + issue + " again, but its receipt could not be updated: " + written.error());
  output::out_line("Printed " + issue + " again" + (answer->empty() ? "." : ": " + *answer));
  return {};
}

}  // namespace quillo
