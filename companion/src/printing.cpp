#include "printing.hpp"

#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "issue_pdf.hpp"
#include "options.hpp"
#include "process.hpp"
#include "service.hpp"
#include "state.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iostream>

namespace quillo {
namespace {

using Result = std::expected<void, std::string>;

Result fail(std::string message) { return std::unexpected(std::move(message)); }

void say(std::string_view line) { std::cout << line << '\n' << std::flush; }

bool printer_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// True when the stored print receipt names `issue`; a missing, unreadable or unparsable
// receipt counts as none.
bool receipt_names(const std::string& path, const std::string& issue) {
  auto text = read_whole_file(path);
  if (!text) return false;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return false;
  auto found = json.find("issue");
  return found != json.end() && found->is_string() && found->get<std::string>() == issue;
}

// Submits the stored PDF under the pending-print marker (it is created here and removed
// only once the receipt is stored).
Result submit(const std::string& dir, const std::string& issue, const std::string& printer, std::uint64_t pages,
              std::uint64_t page_limit, const std::string& pdf) {
  const std::string marker = dir + "/" + std::string(marker_file);
  const std::string receipt = dir + "/" + std::string(receipt_file);
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return fail(std::string(uncertain_print_message));

  // Only one process can create the marker. It is written and flushed, with its directory,
  // before lp starts, so a crash or power loss during submission leaves it visible.
  const nlohmann::json claim = {{"issue", issue}, {"printer", printer}, {"state", "submitting"}};
  if (auto created = create_exclusive(marker, to_json_text(claim)); !created) return fail(created.error());

  // Another process may have printed the issue between the first receipt check and the claim.
  if (receipt_names(receipt, issue)) {
    if (::unlink(marker.c_str()) != 0) return fail(os_error(errno));
    say("Already printed " + issue + ".");
    return {};
  }

  auto lp = run_program(std::string(lp_program), lp_arguments(printer, page_limit, pages, pdf));
  if (!lp) return fail(lp.error().message);
  if (!lp->success()) {
    return fail("Print submission failed; verify the printer queue before retrying: " + lossy_utf8(lp->err));
  }
  const std::string receipt_text = trim_whitespace(lossy_utf8(lp->out));
  const nlohmann::json stored = {{"issue", issue}, {"printer", printer}, {"receipt", receipt_text}};
  if (auto written = atomic_write(receipt, to_json_text(stored, JsonStyle::pretty)); !written) {
    return fail(written.error());
  }
  if (::unlink(marker.c_str()) != 0) return fail(os_error(errno));
  say(receipt_text);
  return {};
}

}  // namespace

Result printers() {
  auto listing = run_program(std::string(lpstat_program), {"-p", "-d"});
  if (!listing) return fail(listing.error().message);
  std::cout << lossy_utf8(listing->out) << std::flush;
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
                                      const std::string& pdf) {
  std::vector<std::string> args = {"-d", printer,           "-o", "media=Letter",   "-o",
                                   "sides=one-sided", "-o", "fit-to-page", "-o", "ColorModel=Gray"};
  if (page_limit < pages) {
    args.push_back("-o");
    args.push_back("page-ranges=1-" + std::to_string(page_limit));
  }
  args.push_back(pdf);
  return args;
}

std::string ready_line(const std::string& issue, std::uint64_t pages, std::uint64_t page_limit,
                       const std::string& pdf) {
  std::string line = "Ready: " + issue + ", ";
  line += pages == 1 ? std::string("one US Letter sheet") : std::to_string(pages) + " US Letter pages";
  if (page_limit < pages) line += " (your limit prints the first " + std::to_string(page_limit) + ")";
  return line + ". PDF: " + pdf;
}

Result one(const std::string& base_url, const std::string& key, bool print, const std::optional<std::string>& printer,
           std::uint64_t page_limit, const std::optional<Expectation>& expectation) {
  auto first_body = http(base_url, key, manifest_path);
  if (!first_body) return fail(first_body.error());
  auto first = read_manifest(*first_body);
  if (!first) return fail(first.error());
  if (!first->enabled) {
    say("Local printing is disabled in your Quillo preferences.");
    return {};
  }
  if (!first->issue) {
    say("No issue ready yet.");
    return {};
  }
  const std::string& issue = *first->issue;
  if (!valid_issue_characters(issue)) return fail(std::string(invalid_issue_message));
  if (expectation && expectation->issue != issue) {
    return fail("The latest edition changed after preview. Check again before delivering");
  }

  auto dir = state_dir();
  if (!dir) return fail(dir.error());
  if (print && receipt_names(*dir + "/" + std::string(receipt_file), issue)) {
    say("Already printed " + issue + ".");
    return {};
  }

  // Sent with the validator of the last download, so a delivery right after a check reuses
  // the PDF it stored.
  auto fetched = fetch_issue_pdf(base_url, key, issue);
  if (!fetched) return fail(fetched.error());
  const std::string& pdf = fetched->bytes;
  const std::uint64_t pages = fetched->pages;
  if (expectation && (expectation->issue != issue || expectation->sha256 != fetched->sha256)) {
    return fail("The edition changed after preview. Check again before delivering");
  }
  if (first->page_count && *first->page_count != pages) return fail(std::string(page_count_mismatch_message));

  auto second_body = http(base_url, key, manifest_path);
  if (!second_body) return fail(second_body.error());
  auto second = read_manifest(*second_body);
  if (!second) return fail(second.error());
  if (!second->enabled || second->issue != issue) return fail(std::string(edition_changed_message));

  const std::string pdf_file = *dir + "/" + issue + ".pdf";
  if (auto written = atomic_write(pdf_file, pdf); !written) return fail(written.error());
  say(ready_line(issue, pages, page_limit, pdf_file));
  if (!print) return {};
  if (!printer) return fail("Choose a printer with --printer NAME");
  return submit(*dir, issue, *printer, pages, page_limit, pdf_file);
}

}  // namespace quillo
