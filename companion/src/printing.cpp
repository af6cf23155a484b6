#include "printing.hpp"

#include "common/file_io.hpp"
#include "common/result_lines.hpp"
#include "common/sha256.hpp"
#include "common/state_layout.hpp"
#include "common/tools.hpp"
#include "common/utf8.hpp"
#include "eink/pacing.hpp"
#include "feed_dir.hpp"
#include "issue_pdf.hpp"
#include "marker.hpp"
#include "options.hpp"
#include "output.hpp"
#include "process.hpp"
#include "prune.hpp"
#include "redact.hpp"
#include "reprint.hpp"
#include "service.hpp"
#include "state.hpp"
#include "termination.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <variant>

namespace quillo {
namespace {

using Result = std::expected<void, std::string>;

Result fail(std::string message) { return std::unexpected(std::move(message)); }

void write_report(PrintReport, std::string_view line) { output::out_line(line); }

PrintReporter reporter = write_report;

void say(PrintReport kind, std::string_view line) { reporter(kind, line); }

void say_already_printed(const std::string& issue) {
  say(PrintReport::already_printed, std::string(result_lines::already_printed) + issue + ".");
}

bool printer_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// True when the last-printed receipt names `issue`; a missing, unreadable or unparsable
// receipt counts as none.
bool receipt_names(const std::string& path, const std::string& issue) {
  auto text = read_whole_file(path);
  if (!text) return false;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return false;
  auto found = json.find("issue");
  return found != json.end() && found->is_string() && found->get<std::string>() == issue;
}

// An issue is printed when it has its own receipt in printed/ (whatever that file holds), or
// when "last-printed.json" names it (state kept before there were per-issue receipts).
std::expected<bool, std::string> printed(const std::string& dir, const std::string& issue) {
  struct stat st {};
  if (::lstat(issue_receipt_path(dir, issue).c_str(), &st) == 0) return true;
  if (errno != ENOENT) return std::unexpected(os_error(errno));
  return receipt_names(dir + "/" + std::string(receipt_file), issue);
}

// The folder of per-issue receipts, made before anything is printed so that the receipt can
// be stored afterwards.
Result make_receipt_dir(const std::string& dir) {
  return make_private_dir(dir + "/" + std::string(printed_dir));
}

// Earlier versions handed lp a private file "printing.XXXXXX.pdf" in the state directory; one
// that a killed run left behind is removed once no lp can still be reading it.
void sweep_private_copies(const std::string& dir) {
  sweep_temporaries(dir, "printing", ".pdf", lp_time_limit * 2);
  sweep_temporaries(dir, "", ".tmp", stale_temporary_age);
}

// Quillo's own copies of printed issues go as the other issue files do: only the latest
// `kept_issues` printed issues keep theirs, newest by the time their receipts record (a receipt
// without one counts as oldest). Chosen from the receipts: a copy whose issue has no receipt
// (a held submission's) and any other file stay.
void prune_reprint_copies(const std::string& dir) {
  const std::string folder = dir + "/" + std::string(printed_dir);
  DIR* stream = ::opendir(folder.c_str());
  if (stream == nullptr) return;
  std::vector<std::pair<std::uint64_t, std::string>> printed_issues;  // (printedAt, receipt stem)
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(records::receipt_extension) || name.size() == records::receipt_extension.size()) continue;
    const std::string stem(name.substr(0, name.size() - records::receipt_extension.size()));
    auto text = read_whole_file(folder + "/" + std::string(name));
    const auto receipt = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
    if (!receipt.is_object()) continue;
    const auto at = receipt.find(records::printed_at);
    printed_issues.emplace_back(at != receipt.end() && at->is_number_unsigned() ? at->get<std::uint64_t>() : 0, stem);
  }
  ::closedir(stream);
  if (printed_issues.size() <= kept_issues) return;
  std::sort(printed_issues.begin(), printed_issues.end(), std::greater<>());
  for (std::size_t i = kept_issues; i < printed_issues.size(); ++i) {
    const std::string copy = folder + "/" + printed_issues[i].second + std::string(records::copy_extension);
    struct stat st {};
    if (::lstat(copy.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(copy.c_str());
  }
}

// Puts the checked bytes at "{issue}.pdf" in `dir`: left alone when it holds them already;
// else the feed directory's stored copy, when it holds them, is linked in under a temporary
// name and renamed into place; else they are written.
Result place_pdf(const std::string& dir, const std::string& issue, std::string_view pdf, const std::string& feed_copy) {
  const std::string pdf_file = dir + "/" + issue + ".pdf";
  if (auto current = read_whole_file(pdf_file, pdf.size()); current && *current == pdf) return {};
  if (!feed_copy.empty()) {
    // The temporary name's stem is cut so that it fits whatever the identifier's length.
    if (auto linked = link_verified(feed_copy, pdf, dir + "/" + issue.substr(0, 200) + ".XXXXXX.tmp")) {
      if (::rename(linked->c_str(), pdf_file.c_str()) == 0) return sync_dir(dir);
      ::unlink(linked->c_str());
    }
  }
  return atomic_write(pdf_file, pdf);
}

// Submits the checked PDF under the pending-print marker: it is created here, locked while
// this run works, and removed only once the receipts are stored. Whatever can fail without a
// job (the receipt folder, the upgraded receipt, the marker itself, the copy kept for a
// reprint) comes first, so a marker that stays always stands for a job that may have been
// submitted; when lp answers without taking the job, or gives no answer, the marker records it.
Result submit(const std::string& dir, const std::string& issue, const std::string& printer, std::uint64_t pages,
              std::uint64_t page_limit, std::string_view pdf) {
  const std::string marker = dir + "/" + std::string(state_layout::print_marker);
  std::string note;
  auto hold = find_print_hold(dir, &note);
  if (!note.empty()) say(PrintReport::note, note);
  if (!hold) return fail(hold.error());
  if (*hold) return fail(hold_message(**hold));
  if (auto made = make_receipt_dir(dir); !made) return made;
  if (auto kept = keep_upgraded_receipt(dir); !kept) return kept;
  sweep_private_copies(dir);

  // lp reads the checked bytes from a sealed file in memory, handed over as its descriptor 3:
  // no path another program can write, nothing on disk, and made before the claim, so that
  // running out of memory here leaves no marker.
  auto sealed = sealed_copy(pdf);
  if (!sealed) return fail(sealed.error());

  // From the claim on, SIGTERM waits until the job's outcome is stored.
  TerminationHold hold_termination;
  // Only one run can create the marker. It is written and flushed, with its directory, before
  // lp starts, so a crash or power loss during submission leaves it visible.
  // The claim names the edition and the pages, so that a person's answer "it printed" can give
  // the issue a receipt as complete as lp's.
  const nlohmann::json claim = {{records::digest, sha256_hex(pdf)},
                                {records::issue, issue},
                                {records::page_count, pages},
                                {records::page_range, page_range(page_limit, pages)},
                                {records::printer, printer},
                                {records::started_at, eink::now()},
                                {records::state, records::state_submitting}};
  auto claimed = claim_marker(marker, to_json_text(claim));
  if (!claimed) return fail(claimed.error());
  if (auto* found = std::get_if<MarkerFound>(&*claimed)) return fail(marker_message(*found));
  MarkerLock& lock = std::get<MarkerLock>(*claimed);

  // Under the claim, look again: another run may have printed the issue meanwhile, this one or
  // an earlier one that the service has now gone back to.
  auto done = printed(dir, issue);
  if (!done) return fail(done.error());
  if (*done) {
    if (auto removed = lock.remove(); !removed) return removed;
    say_already_printed(issue);
    return {};
  }
  // The copy a reprint prints: a file of its own, written under the claim once the issue is
  // known not to be printed, so it holds the bytes of the receipt that follows. The delivery
  // matters more than a later reprint: when there is no room for it, the issue prints without
  // one, and a reprint then finds no copy.
  const std::string copy = issue_copy_path(dir, issue);
  if (auto kept = atomic_write(copy, pdf); !kept) ::unlink(copy.c_str());

  auto answer = run_lp(printer, page_limit, pages, issue, sealed->get());
  if (!answer) {
    // The marker stays, saying what is known; a failure to say it leaves it as it was.
    (void)lock.rewrite(to_json_text(with_outcome(claim, answer.error())));
    return fail(submission_message(issue, answer.error()));
  }
  const std::string& receipt_text = *answer;
  nlohmann::json receipt = {{records::issue, issue}, {records::printer, printer}, {records::receipt, receipt_text}};
  const std::string shared = to_json_text(receipt, JsonStyle::pretty);
  // The issue's own receipt also says when the job was accepted and which edition it printed.
  receipt[records::printed_at] = eink::now();
  for (const char* key : {records::digest, records::page_count, records::page_range}) receipt[key] = claim[key];
  if (auto written = atomic_write(issue_receipt_path(dir, issue), to_json_text(receipt, JsonStyle::pretty)); !written) {
    return fail(written.error());
  }
  // The issue's own receipt settles the job; the marker goes even when the shared receipt
  // cannot be replaced.
  auto last = atomic_write(dir + "/" + std::string(receipt_file), shared);
  if (auto removed = lock.remove(); !removed) return removed;
  if (!last) return fail(last.error());
  say(PrintReport::printed, receipt_text);
  // Older issues' files go once this one is delivered; a failure here costs only disk space.
  (void)prune_issue_files(dir, issue);
  prune_reprint_copies(dir);
  return {};
}

enum class Skip { nothing, printed };

// The current issue, checked and kept in the state directory `dir`; `feed_copy` is where the
// feed directory's copy of it may be (empty when it cannot have one).
struct Placed {
  std::string dir;
  std::string issue;
  IssuePdf pdf;
  std::string feed_copy;
};

// What check and print share: the fetch, then "{issue}.pdf" in the state directory and the
// Ready line. Nothing when the run ends quietly, once a line has said why (with Skip::printed,
// an issue printed before is not fetched).
std::expected<std::optional<Placed>, std::string> fetch_and_place(const std::string& base_url, const std::string& key,
                                                                  std::uint64_t page_limit,
                                                                  const std::optional<Expectation>& expectation,
                                                                  Skip skip) {
  std::string dir;
  FetchRules rules;
  rules.valid_issue = valid_issue_characters;
  rules.expectation = expectation;
  rules.skip = [&](const std::string& issue) -> std::expected<bool, std::string> {
    auto state = state_dir();
    if (!state) return std::unexpected(state.error());
    dir = std::move(*state);
    if (skip == Skip::nothing) return false;
    return printed(dir, issue);
  };
  // Sent with the validator of the last download, so a delivery right after a check reuses
  // the PDF it stored.
  auto current = fetch_current_issue(base_url, key, rules);
  if (!current) return std::unexpected(current.error());
  const std::string& issue = current->issue;
  switch (current->state) {
    case CurrentIssue::State::disabled:
      say(PrintReport::disabled, result_lines::printing_disabled);
      return std::nullopt;
    case CurrentIssue::State::waiting: say(PrintReport::no_issue, result_lines::no_issue); return std::nullopt;
    case CurrentIssue::State::skipped: say_already_printed(issue); return std::nullopt;
    case CurrentIssue::State::ready: break;
  }

  // The copy `download` keeps in the feed directory, when this issue can have one. New bytes
  // that came with a validator are kept there too, as download keeps them, so that the next
  // run asks for them conditionally instead of transferring them again; first, so that the
  // copy below can be a link to them. That is only a saving: when it cannot be kept (a full
  // disk), the run goes on without it.
  std::string feed_copy;
  if (valid_issue_id(issue)) {
    if (!current->pdf.stored && current->pdf.validator) (void)keep_in_feed(base_url, key, issue, current->pdf);
    if (auto feed = feed_dir_path(base_url, key)) feed_copy = *feed + "/" + issue + ".pdf";
  }
  if (auto placed = place_pdf(dir, issue, current->pdf.bytes, feed_copy); !placed) {
    return std::unexpected(placed.error());
  }
  // Recorded as stored here, which is what lets pruning remove it later; a record that cannot
  // be written costs only disk space.
  (void)note_stored_issue(dir, issue);
  say(PrintReport::ready, ready_line(issue, current->pdf.pages, page_limit, dir + "/" + issue + ".pdf"));
  return Placed{std::move(dir), std::move(current->issue), std::move(current->pdf), std::move(feed_copy)};
}

}  // namespace

std::expected<bool, std::string> issue_printed(const std::string& dir, const std::string& issue) {
  return printed(dir, issue);
}

std::string marker_message(MarkerFound found) {
  return std::string(found == MarkerFound::in_progress ? in_progress_print_message : uncertain_print_message);
}

std::string refused_message(const std::string& issue, const std::string& diagnosis) {
  std::string text = std::string(result_lines::printer_refused) + issue + std::string(result_lines::nothing_queued);
  if (!diagnosis.empty()) text += " " + diagnosis;
  return text;
}

std::string hold_message(const PrintHold& hold) {
  if (hold.found == MarkerFound::in_progress) return std::string(in_progress_print_message);
  const nlohmann::json& record = hold.record;
  if (record.is_object() && record.value(records::outcome, std::string()) == records::outcome_refused) {
    const std::string issue = record.value(records::issue, std::string());
    if (!issue.empty()) {
      return "Printing is on hold. " + refused_message(issue, record.value(records::diagnosis, std::string())) +
             " Once the printer accepts jobs, answer quillo-print settle --not-printed to go on printing.";
    }
  }
  return std::string(uncertain_print_message);
}

namespace {

// What a marker left behind says: its JSON object, or null when it is none (or no regular
// file of at most max_record_bytes).
nlohmann::json marker_record(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto text = read_whole_file(path);
  if (!text) return nullptr;
  auto record = nlohmann::json::parse(*text, nullptr, false);
  return record.is_object() ? record : nlohmann::json();
}

// A reprint's marker that its run left behind, taken under its lock and recorded with its
// issue's receipt: true when that was done and the marker is gone.
bool settle_interrupted_reprint(const std::string& dir, const std::string& path, std::string* note) {
  auto taken = take_marker(path, max_record_bytes);
  if (!taken || !*taken || !std::holds_alternative<TakenMarker>(**taken)) return false;
  auto& marker = std::get<TakenMarker>(**taken);
  const auto record = nlohmann::json::parse(marker.content, nullptr, false);
  if (!record.is_object() || record.value(records::state, std::string()) != records::state_reprinting) return false;
  const std::string issue = record.value(records::issue, std::string());
  if (issue.empty() || !valid_issue_characters(issue)) return false;
  if (!record_failed_reprint(dir, issue, record, marker.modified)) return false;
  if (!marker.lock.remove() || !sync_dir(dir)) return false;
  if (note != nullptr) {
    *note = "The reprint of " + issue + " was interrupted before the printer answered; it may or may not have "
            "printed. It is recorded with " + issue + "'s receipt, and printing goes on.";
  }
  return true;
}

}  // namespace

std::expected<std::optional<PrintHold>, std::string> find_print_hold(const std::string& dir, std::string* note) {
  const std::string path = dir + "/" + std::string(state_layout::print_marker);
  auto found = marker_state(path);
  if (!found) return std::nullopt;
  PrintHold hold{*found, nullptr};
  if (*found == MarkerFound::left_behind) {
    hold.record = marker_record(path);
    if (hold.record.is_object() && hold.record.value(records::state, std::string()) == records::state_reprinting &&
        settle_interrupted_reprint(dir, path, note)) {
      // Another run may have claimed the marker meanwhile: look once more.
      found = marker_state(path);
      if (!found) return std::nullopt;
      hold = PrintHold{*found, *found == MarkerFound::left_behind ? marker_record(path) : nlohmann::json()};
    }
  }
  return hold;
}

// Called before any other issue is printed, so that the shared receipt naming a later issue
// cannot make the one it named before printable again.
Result keep_upgraded_receipt(const std::string& dir) {
  const std::string shared = dir + "/" + std::string(receipt_file);
  auto text = read_whole_file(shared);
  if (!text) return {};
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return {};
  auto issue = json.find("issue");
  // Only a name that the print rule accepts becomes a file name.
  if (issue == json.end() || !issue->is_string() || !valid_issue_characters(issue->get<std::string>())) return {};
  const std::string own = issue_receipt_path(dir, issue->get<std::string>());
  struct stat st {};
  if (::lstat(own.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(os_error(errno));
  return atomic_write(own, *text);
}

// The file lp is given: the sealed copy, which lp gets as its descriptor 3.
constexpr std::string_view lp_file = "/dev/fd/3";

std::expected<std::string, LpFailure> run_lp(const std::string& printer, std::uint64_t page_limit,
                                             std::uint64_t pages, const std::string& issue, int sealed) {
  RunLimits limits;
  limits.time = lp_time_limit;
  auto lp = run_program(std::string(tools::lp), lp_arguments(printer, page_limit, pages, issue, lp_file), {},
                        ErrorOutput::collect, limits, sealed);
  LpFailure failure;
  if (!lp) {
    switch (lp.error().stage) {
      case ProcessFailure::Stage::open_input:
      case ProcessFailure::Stage::start:
        failure.kind = LpFailure::Kind::not_started;
        failure.diagnosis = lp.error().message;
        break;
      case ProcessFailure::Stage::time_limit: failure.cause = records::cause_timed_out; break;
      default: failure.cause = records::cause_no_answer; break;
    }
    return std::unexpected(failure);
  }
  if (!lp->exited) {
    failure.cause = records::cause_killed;
    return std::unexpected(failure);
  }
  if (lp->code != 0) {
    // lp's reason, without the program's name it starts with, and with no secret in it.
    std::string diagnosis = trim_whitespace(without_secrets(lossy_utf8(lp->err)));
    for (std::string_view lead : {"/usr/bin/lp: ", "lp: "}) {
      if (diagnosis.starts_with(lead)) {
        diagnosis.erase(0, lead.size());
        break;
      }
    }
    failure.kind = LpFailure::Kind::refused;
    failure.diagnosis = std::move(diagnosis);
    return std::unexpected(failure);
  }
  return trim_whitespace(lossy_utf8(lp->out));
}

nlohmann::json with_outcome(nlohmann::json marker, const LpFailure& failure) {
  if (failure.kind == LpFailure::Kind::uncertain) {
    marker[records::outcome] = records::outcome_uncertain;
    marker[records::cause] = failure.cause;
  } else {
    // lp that could not be started sent nothing either.
    marker[records::outcome] = records::outcome_refused;
    marker[records::diagnosis] = failure.diagnosis;
  }
  return marker;
}

std::string submission_message(const std::string& issue, const LpFailure& failure) {
  switch (failure.kind) {
    case LpFailure::Kind::refused: return refused_message(issue, failure.diagnosis);
    case LpFailure::Kind::not_started:
      return "Printing could not start for " + issue + "; nothing was queued: " + failure.diagnosis;
    case LpFailure::Kind::uncertain: break;
  }
  const std::string why = failure.cause == records::cause_timed_out
                              ? "the print system gave no answer within " + std::to_string(lp_time_limit.count()) +
                                    " seconds"
                              : "the print system stopped before it answered";
  return "It is not known whether " + issue + " was queued: " + why +
         ". Check the printer queue and the paper tray, then answer: quillo-print settle --printed if it came out, "
         "--not-printed if it did not.";
}

void set_print_reporter(PrintReporter report) { reporter = report != nullptr ? report : write_report; }

Result printers() {
  auto listing = run_program(std::string(tools::lpstat), {"-p", "-d"});
  if (!listing) return fail(listing.error().message);
  output::write_flushed(1, lossy_utf8(listing->out));
  if (!listing->success()) return fail(lossy_utf8(listing->err));
  return {};
}

std::expected<std::string, std::string> printer_name(const std::vector<std::string>& args) {
  const Option option = find_option(args, "--printer");
  if (option.state == Option::State::absent) return std::unexpected(std::string("Choose a printer with --printer NAME"));
  if (option.state == Option::State::missing_value) return std::unexpected(std::string("Missing printer name"));
  const std::string& name = option.value;
  if (name.empty() || name.front() == '-' || !std::all_of(name.begin(), name.end(), printer_char)) {
    return std::unexpected(std::string("Invalid printer name; use a name returned by printers"));
  }
  return name;
}

std::vector<std::string> lp_arguments(const std::string& printer, std::uint64_t page_limit, std::uint64_t pages,
                                      const std::string& title, std::string_view pdf) {
  std::vector<std::string> args = {"-d", printer,           "-o", "media=Letter",   "-o",
                                   "sides=one-sided", "-o", "fit-to-page", "-o", "ColorModel=Gray"};
  if (page_limit < pages) {
    args.push_back("-o");
    args.push_back("page-ranges=1-" + std::to_string(page_limit));
  }
  args.push_back("-t");
  args.push_back(title);
  args.emplace_back(pdf);
  return args;
}

std::string issue_receipt_path(const std::string& dir, const std::string& issue) {
  // Identifiers have no length bound here; one too long for a file name is named by its digest.
  const std::string name = issue.size() <= max_receipt_name ? issue : sha256_hex(issue);
  return dir + "/" + std::string(printed_dir) + "/" + name + std::string(records::receipt_extension);
}

std::string issue_copy_path(const std::string& dir, const std::string& issue) {
  const std::string name = issue.size() <= max_receipt_name ? issue : sha256_hex(issue);
  return dir + "/" + std::string(printed_dir) + "/" + name + std::string(records::copy_extension);
}

std::string page_range(std::uint64_t page_limit, std::uint64_t pages) {
  return "1-" + std::to_string(std::min(page_limit, pages));
}

std::string ready_line(const std::string& issue, std::uint64_t pages, std::uint64_t page_limit,
                       const std::string& pdf) {
  std::string line = "Ready: " + issue + ", ";
  line += pages == 1 ? std::string("one US Letter sheet") : std::to_string(pages) + " US Letter pages";
  if (page_limit < pages) line += " (your limit prints the first " + std::to_string(page_limit) + ")";
  return line + ". PDF: " + pdf;
}

Result check_issue(const std::string& base_url, const std::string& key, std::uint64_t page_limit) {
  auto placed = fetch_and_place(base_url, key, page_limit, std::nullopt, Skip::nothing);
  if (!placed) return fail(placed.error());
  return {};
}

Result print_issue(const std::string& base_url, const std::string& key, const std::string& printer,
                   std::uint64_t page_limit, const std::optional<Expectation>& expectation) {
  // A print that a marker holds makes no request at all.
  {
    auto dir = state_dir();
    if (!dir) return fail(dir.error());
    std::string note;
    auto hold = find_print_hold(*dir, &note);
    if (!note.empty()) say(PrintReport::note, note);
    if (!hold) return fail(hold.error());
    if (*hold) return fail(hold_message(**hold));
  }
  auto placed = fetch_and_place(base_url, key, page_limit, expectation, Skip::printed);
  if (!placed) return fail(placed.error());
  if (!*placed) return {};
  const Placed& ready = **placed;
  return submit(ready.dir, ready.issue, printer, ready.pdf.pages, page_limit, ready.pdf.bytes);
}

}  // namespace quillo
