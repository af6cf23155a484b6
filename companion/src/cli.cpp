/*
 * Turns the companion's argument list into one command and runs it, returning failures as the
 * error text of its Result. run takes the first argument as the command (none means help), sends
 * sync and validate-image through display_size, printers, settle and reprint to their own
 * handlers, and every other word to issue_command. issue_command reads the page limit first, so
 * every issue command rejects a bad limit before anything else; validate then needs nothing more,
 * watch needs only the base URL, and download, check and print also need QUILLO_PRINT_TOKEN and a
 * matching expectation pair.
 */
#include "cli.hpp"

#include "common/constants.hpp"
#include "common/display_frames.hpp"
#include "eink/frame.hpp"
#include "eink/sync.hpp"
#include "issue_pdf.hpp"
#include "options.hpp"
#include "output.hpp"
#include "printing.hpp"
#include "redact.hpp"
#include "reprint.hpp"
#include "sealed_file.hpp"
#include "service.hpp"
#include "settle.hpp"
#include "state.hpp"
#include "termination.hpp"
#include "watch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace quillo {
namespace {

using Result = std::expected<void, std::string>;

// Used when neither --max-pages nor the environment sets a limit; max_page_limit is the top of the
// range checked_page_limit accepts, which its message spells out as 1 to 4.
constexpr std::uint64_t default_page_limit = 3;
constexpr std::uint64_t max_page_limit = 4;

const char* const help_text =
    "Quillo companion\n"
    "  printers\n"
    "  check                    Download and validate; no printing\n"
    "  download                 Validated PDF + JSON result; no delivery\n"
    "  print --printer NAME     Submit latest issue once\n"
    "  watch --printer NAME --enable-print\n"
    "  reprint --printer NAME --issue ID\n"
    "                           Print a printed issue's stored copy once more\n"
    "  settle --printed | --not-printed | --shown | --not-shown\n"
    "                           Answer a held delivery after looking at the device\n"
    "  validate issue.pdf --max-pages 3\n"
    "  validate-image frame.png --width 800 --height 480\n"
    "  sync --image frame.png --issue ID --width 800 --height 480\n"
    "\n"
    "Set QUILLO_URL and QUILLO_PRINT_TOKEN for downloads. Display sync requires QUILLO_EINK_WEBHOOK from "
    "TRMNL's Webhook Image plugin. Sync uploads only the supplied 1-bit PNG; no printing. Secrets never go in "
    "command arguments.\n";

Result fail(std::string message) { return std::unexpected(std::move(message)); }

void write_json_line(const nlohmann::json& value) {
  output::out(to_json_text(value));
  output::out("\n");
}

// A display option: absent and value-less options have their own messages.
std::expected<std::string, std::string> display_option(const std::vector<std::string>& args, std::string_view name) {
  auto option = find_option(args, name);
  switch (option.state) {
    case Option::State::absent: return std::unexpected(std::string("Missing display option"));
    case Option::State::missing_value: return std::unexpected(std::string("Missing display value"));
    case Option::State::present: break;
  }
  return option.value;
}

// Width is read and parsed before height is looked at, so when both are bad only the width's error
// is reported; even two valid numbers fail unless is_display_frame accepts the pair.
std::expected<FrameSize, std::string> display_size(const std::vector<std::string>& args) {
  auto width_text = display_option(args, "--width");
  if (!width_text) return std::unexpected(width_text.error());
  auto width = parse_u32(*width_text);
  if (!width) return std::unexpected(width.error());
  auto height_text = display_option(args, "--height");
  if (!height_text) return std::unexpected(height_text.error());
  auto height = parse_u32(*height_text);
  if (!height) return std::unexpected(height.error());
  if (!is_display_frame(*width, *height)) return std::unexpected(std::string("Unsupported display model"));
  return FrameSize{*width, *height};
}

// The image path is the first argument after the command; the file is read whole, bounded by
// eink::max_frame_bytes, and only then checked against the requested size.
Result validate_image(const std::vector<std::string>& args, FrameSize size) {
  auto bytes = read_whole_file(args.at(1), eink::max_frame_bytes, eink::frame_size_message);
  if (!bytes) return fail(bytes.error());
  if (auto valid = eink::validate_png(*bytes, size.width, size.height); !valid) return valid;
  output::out("Valid: " + std::to_string(size.width) + "\xC3\x97" + std::to_string(size.height) +
              " 1-bit monochrome PNG.\n");
  return {};
}

Result sync_frame(const std::vector<std::string>& args, FrameSize size) {
  // Checked in the order image, webhook, issue, so a call lacking both --image and
  // QUILLO_EINK_WEBHOOK reports only the image; eink::sync gets the path, not the bytes.
  auto image = display_option(args, "--image");
  if (!image) return fail(image.error());
  auto webhook = env_var("QUILLO_EINK_WEBHOOK");
  if (!webhook) return fail("Connect a TRMNL image webhook in settings");
  auto issue = display_option(args, "--issue");
  if (!issue) return fail(issue.error());
  auto result = eink::sync(*image, *issue, size.width, size.height, *webhook);
  if (!result) return fail(result.error());
  write_json_line(*result);
  return {};
}

std::expected<std::uint64_t, std::string> checked_page_limit(std::string_view text) {
  // Parse errors pass through unchanged; a number that parses but lies outside 1 to 4, such as 0
  // or 5, gets the range message.
  auto limit = parse_u64(text);
  if (!limit) return limit;
  if (*limit < 1 || *limit > max_page_limit) {
    return std::unexpected(std::string("Choose a local page limit from 1 to 4"));
  }
  return limit;
}

// The page limit of every command that prints or reports pages: --max-pages when given, else
// QUILLO_MAX_PAGES (unset or empty: 3). watch names its settings file for a bad variable.
std::expected<std::uint64_t, std::string> page_limit(const std::vector<std::string>& args) {
  // A bare --max-pages is an error, not a fallback, and a given value wins over the environment
  // for every command, watch included.
  auto option = find_option(args, "--max-pages");
  if (option.state == Option::State::missing_value) return std::unexpected(std::string("Missing page limit"));
  if (option.state == Option::State::present) return checked_page_limit(option.value);
  // For watch the environment variable is not read here, so watch gets 3 unless --max-pages is
  // given.
  if (!args.empty() && args[0] == "watch") return default_page_limit;
  const char* variable = std::getenv(watch_page_limit_variable);
  if (variable == nullptr || variable[0] == '\0') return default_page_limit;
  auto limit = checked_page_limit(variable);
  // The variable's name and a colon lead the message, so a value of 9 is reported under the
  // variable rather than as a bare range error.
  if (!limit) return std::unexpected(std::string(watch_page_limit_variable) + ": " + limit.error());
  return limit;
}

Result validate_local_pdf(const std::vector<std::string>& args, std::uint64_t limit) {
  if (args.size() < 2) return fail("Provide a PDF path: validate issue.pdf");
  // The file goes to the checker as a sealed copy made by the kernel, without passing through here.
  auto sealed = sealed_file_copy(args[1], max_issue_pdf_bytes, issue_pdf_size_message);
  if (!sealed) return fail(sealed.error());
  auto pages = validate_sealed_pdf(*sealed, args[1]);
  if (!pages) return fail(pages.error());
  // Reports both the pages found and what would print: a 4-page file with limit 3 reports 4 pages
  // and prints 3.
  output::out("Valid: " + std::to_string(*pages) + " portrait US Letter page(s); prints " +
              std::to_string(std::min(*pages, limit)) + " with --max-pages " + std::to_string(limit) + ".\n");
  return {};
}

std::expected<std::optional<Expectation>, std::string> expectation(const std::vector<std::string>& args) {
  auto issue = find_option(args, "--expected-issue");
  auto digest = find_option(args, "--expected-sha256");
  // Both options or neither: one given without the other fails, and neither yields nullopt,
  // meaning no expectation.
  if (issue.has_value() != digest.has_value()) {
    return std::unexpected(std::string("Provide both expected issue and PDF digest"));
  }
  if (!issue.has_value()) return std::nullopt;
  return Expectation{issue.value, digest.value};
}

Result download_issue(const std::string& base_url, const std::string& key, std::uint64_t limit) {
  auto record = download(base_url, key, limit);
  if (!record) return fail(record.error());
  write_json_line(*record);
  return {};
}

// Needs neither the service nor the key: the stored copy is printed.
Result reprint_command(const std::vector<std::string>& args) {
  auto limit = page_limit(args);
  if (!limit) return fail(limit.error());
  auto printer = printer_name(args);
  if (!printer) return fail(printer.error());
  auto issue = find_option(args, "--issue");
  if (!issue.has_value()) return fail(std::string(reprint_usage));
  // Reached only after the limit, printer and issue have all passed; the last argument tells
  // reprint whether the limit came from --max-pages rather than the environment or the default.
  defer_termination();
  return reprint(*printer, issue.value, *limit, find_option(args, "--max-pages").state == Option::State::present);
}

// Everything that is neither help, a display command nor the printer listing.
Result issue_command(const std::string& command, const std::vector<std::string>& args) {
  // The limit is checked before the command name, so an unknown command given --max-pages 9
  // reports the limit error, not the unknown command.
  auto limit = page_limit(args);
  if (!limit) return fail(limit.error());
  if (command == "validate") return validate_local_pdf(args, *limit);

  auto url = env_var("QUILLO_URL");
  // Without QUILLO_URL the built-in origin is used; watch takes it with the arguments but no
  // token, so it returns before the token is required.
  const std::string base_url = url ? *url : std::string(constants::default_origin);
  if (command == "watch") return watch(args, base_url, *limit);
  auto key = env_var("QUILLO_PRINT_TOKEN");
  if (!key) return fail("Set QUILLO_PRINT_TOKEN");
  // Parsed before the download and check branches as well, so a lone --expected-issue fails those
  // commands too, though only print receives the expectation.
  auto expected = expectation(args);
  if (!expected) return fail(expected.error());

  if (command == "download") return download_issue(base_url, *key, *limit);
  if (command == "check") return check_issue(base_url, *key, *limit);
  if (command == "print") {
    auto printer = printer_name(args);
    if (!printer) return fail(printer.error());
    defer_termination();
    return print_issue(base_url, *key, *printer, *limit, *expected);
  }
  return fail("Unknown command; use help");
}

}  // namespace

std::expected<void, std::string> run(const std::vector<std::string>& args) {
  // No arguments at all count as help.
  const std::string command = args.empty() ? "help" : args[0];
  if (command == "help") {
    output::out(help_text);
    return {};
  }
  // Both display commands need a valid --width and --height before the image, webhook or issue is
  // looked at.
  if (command == "sync" || command == "validate-image") {
    auto size = display_size(args);
    if (!size) return fail(size.error());
    return command == "sync" ? sync_frame(args, *size) : validate_image(args, *size);
  }
  if (command == "printers") return printers();
  if (command == "settle") return settle(args);
  if (command == "reprint") return reprint_command(args);
  return issue_command(command, args);
}

}  // namespace quillo
