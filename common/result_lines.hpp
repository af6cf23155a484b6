#pragma once
// What the companion prints that the application reads back: the quiet outcomes of "print"
// (whole output lines), the states of the "download" record and of the "sync" result.

#include <string_view>

namespace quillo::result_lines {

// print / check
inline constexpr std::string_view printing_disabled = "Local printing is disabled in your Quillo preferences.";
inline constexpr std::string_view no_issue = "No issue ready yet.";
// Followed by the issue and ".".
inline constexpr std::string_view already_printed = "Already printed ";
// print's failure when lp refused the job: the lead, the issue, the tail, then lp's reason
// ("The printer refused A1; nothing was queued. Destination … is not accepting jobs."). The
// same words open the failure of a later run that meets the refusal's marker.
inline constexpr std::string_view printer_refused = "The printer refused ";
inline constexpr std::string_view nothing_queued = "; nothing was queued.";

// download: the record's "state"
inline constexpr std::string_view download_disabled = "disabled";
inline constexpr std::string_view download_waiting = "waiting";
inline constexpr std::string_view download_ready = "ready";

// Failures the application puts in a person's words: the start of the companion's message.
// print: lp refused the job; lp's own diagnosis follows.
inline constexpr std::string_view print_refused = "Print submission failed; verify the printer queue before retrying: ";
// check, print: curl's exit code and diagnosis follow, as "curl: (N) ...".
inline constexpr std::string_view request_failed = "Quillo request failed: ";
// sync: TRMNL's pacing (either wait).
inline constexpr std::string_view display_wait = "Wait five minutes between display upload";
// sync: TRMNL answered with an error; the status and the rest of the sentence follow.
inline constexpr std::string_view upload_rejected = "TRMNL rejected the upload (HTTP ";
// sync: the webhook breaks a rule; the vendor's domain and the rule follow.
inline constexpr std::string_view webhook_unusable = "Use a ";

// sync: the result's "state"
inline constexpr std::string_view already_synced = "already_synced";
inline constexpr std::string_view uploaded = "uploaded";

}  // namespace quillo::result_lines
