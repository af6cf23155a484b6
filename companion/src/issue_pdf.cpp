/*
 * Runs the separate PDF checker program on a sealed in-memory copy of the bytes, under time,
 * output, memory and CPU limits, and turns how it ended into a page count or a message. Only exit
 * status 0 leads to read_answer. Passing a bound, whether shown by a limit stage, an exit status
 * or a signal, becomes pdf_too_complex_message, and any other ending names the checker.
 */
#include "issue_pdf.hpp"

#include "common/sandbox/parse_sandbox.hpp"
#include "common/tools.hpp"
#include "common/utf8.hpp"
#include "own_program.hpp"
#include "process.hpp"
#include "redact.hpp"
#include "sealed_file.hpp"

#include <signal.h>

#include <cerrno>

namespace quillo {
namespace {

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// Room for the checker's answer: a page count, or one message.
constexpr std::size_t max_answer_bytes = 64 * 1024;

// The checker's answer when it ended normally: "pages N" or "refused MESSAGE".
std::expected<std::uint64_t, std::string> read_answer(const std::string& out) {
  constexpr std::string_view pages = "pages ";
  constexpr std::string_view refused = "refused ";
  if (out.starts_with(pages)) {
    const std::string_view digits = std::string_view(out).substr(pages.size());
    // Exactly one digit from 1 to max_issue_pages must follow the prefix: "pages 3" gives 3, while
    // "pages 0", "pages 12" or any extra byte falls through to the unreadable-answer message.
    if (digits.size() == 1 && digits[0] >= '1' && digits[0] <= '0' + static_cast<int>(max_issue_pages)) {
      return static_cast<std::uint64_t>(digits[0] - '0');
    }
  } else if (out.starts_with(refused)) {
    // The reader's message may quote the file; it is outside text.
    return fail(without_secrets(lossy_utf8(out.substr(refused.size()))));
  }
  return fail("Quillo's PDF checker gave an answer that could not be read");
}

}  // namespace

std::expected<std::uint64_t, std::string> validate_pdf(std::string_view bytes, const std::string& name) {
  auto sealed = sealed_copy(bytes);
  if (!sealed) return std::unexpected(sealed.error());
  return validate_sealed_pdf(*sealed, name);
}

std::expected<std::uint64_t, std::string> validate_sealed_pdf(const UniqueFd& sealed, const std::string& name) {
  auto program = sibling_program(tools::pdf_check);
  if (!program) return fail("Quillo's PDF checker cannot be found: /proc/self/exe is not readable");

  RunLimits limits;
  limits.time = pdf_check_time_limit;
  limits.output = max_answer_bytes;
  limits.address_space = sandbox::parse_address_space;
  limits.cpu_seconds = sandbox::parse_cpu_seconds;
  limits.bare_environment = true;
  std::vector<std::string> args;
  if (!name.empty()) args.push_back(name);
  auto outcome = run_program(*program, args, {}, ErrorOutput::collect, limits, sealed.get());
  if (!outcome) {
    using Stage = ProcessFailure::Stage;
    const auto stage = outcome.error().stage;
    // Hitting the wall-clock or output limit is treated like passing the sandbox bound, not as a
    // damaged file.
    if (stage == Stage::time_limit || stage == Stage::output_limit) return fail(std::string(pdf_too_complex_message));
    if (stage == Stage::start) {
      return fail("Quillo's PDF checker could not be started: " + *program + ": " + outcome.error().message +
                  ". Reinstall Quillo.");
    }
    return fail(outcome.error().message);
  }
  if (outcome->exited && outcome->code == 0) return read_answer(outcome->out);
  // Past the address space (an allocation that failed), the CPU time (SIGXCPU, then SIGKILL),
  // or the stack (SIGSEGV): a bound, whatever the file looks like.
  const bool bound = outcome->exited ? outcome->code == sandbox::over_bound_status
                                     : (outcome->code == SIGXCPU || outcome->code == SIGKILL ||
                                        outcome->code == SIGSEGV);
  if (bound) return fail(std::string(pdf_too_complex_message));
  // Any other ending is reported with its exit status or signal number, plus the checker's
  // standard error, redacted, when it wrote any.
  return fail("Quillo's PDF checker stopped unexpectedly (" +
              (outcome->exited ? "exit status " + std::to_string(outcome->code)
                               : "signal " + std::to_string(outcome->code)) +
              ")" + (outcome->err.empty() ? "" : ": " + without_secrets(lossy_utf8(outcome->err))));
}

}  // namespace quillo
