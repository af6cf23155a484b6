#pragma once
// The records the companion keeps on disk and the application reads back: their folders, file
// names, keys and fixed values. JSON throughout, keys in byte order; a reader ignores keys it
// does not know and treats a missing one as "not recorded" (older versions wrote fewer).
//
// Print receipt, state directory "printed/{issue}.json" (pretty), written once lp accepted the
// issue's job (or a person confirmed it printed):
//   "issue", "printer", "receipt"   the issue, the queue, lp's answer ("request id is …")
//   "printedAt"                     seconds since 1970 when the job was accepted
//   "digest"                        SHA-256 (lower-case hex) of the bytes given to lp
//   "pageCount"                     pages of that PDF
//   "pageRange"                     pages printed, "{first}-{last}" ("1-2")
//   "confirmedBy": "person"         the receipt records a person's answer, not lp's
//   "reprints"                      jobs printed again on request, oldest first, each
//                                   {"printedAt","printer","receipt","digest","pageRange"}
//   "failedReprints"                reprints that did not end in a job, oldest first, each
//                                   {"startedAt","recordedAt","printer","outcome", and "cause"
//                                   or "diagnosis" as in the print marker}
// Receipts of earlier versions lack "printedAt", "digest", "pageCount" and "pageRange".
// The bytes given to lp are kept as "printed/{issue}.pdf", a file of Quillo's own (never a link
// to the copy a viewer opens; no later download replaces it): reprint prints it only while its
// digest equals the receipt's.
//
// Print marker, state directory "pending-print.json" (compact): a job may have reached the
// printer; nothing prints until a person answers (settle).
//   "issue", "printer", "state"     "state": "submitting" (print) or "reprinting"
//   "startedAt"                     seconds since 1970 when the submission began
//   "digest", "pageCount", "pageRange"  the edition and pages given to lp (print only), which a
//                                   person's answer "it printed" copies into the receipt
//   "outcome"                       what is known once lp ended: "refused" (lp answered that it
//                                   did not take the job: nothing was queued) or "uncertain";
//                                   missing while lp runs, and when the run ended (was killed)
//                                   before lp answered, which is uncertain as well
//   "cause"                         with "uncertain": "timedOut" (lp did not answer in time and
//                                   was stopped), "killed" (lp ended on a signal), "noAnswer"
//                                   (lp's answer could not be collected)
//   "diagnosis"                     with "refused": lp's reason as it wrote it, without its
//                                   "lp: " lead, secrets redacted (or, when lp could not be
//                                   started at all, the system's error: nothing was sent)
//
// Display marker, display folder "pending-sync.json" (compact): an upload may have reached TRMNL.
//   "digest", "issue", "startedAt"  the frame, its issue, when the upload began
//   "outcome": "uncertain"          written once the upload's answer is known to be unclear
//   "httpStatus"                    TRMNL's HTTP status (0: an answer without a status)
//   "reason"                        TRMNL's words in that answer (at most 300 bytes, redacted)
//   "cause"                         instead of a status: "noAnswer" (curl ended with an error:
//                                   no connection, a time-out, a cut answer)
//
// Upload record, display folder "uploaded/{issue}.json" (pretty): the last frame uploaded for
// the issue to this display; the folder itself is the display (one per image webhook).
//   "issue", "digest", "uploadedAt", "httpStatus", "displayModel" ("og" or "x")
//   "confirmedBy": "person"         recorded from a person's answer (settle --shown)

#include <cstddef>
#include <string_view>

namespace quillo::records {

// Folder of print receipts and of the copies kept for a reprint, in the state directory.
inline constexpr std::string_view printed_dir = "printed";
// Folder of per-issue upload records, in a display folder.
inline constexpr std::string_view uploaded_dir = "uploaded";
inline constexpr std::string_view receipt_extension = ".json";
inline constexpr std::string_view copy_extension = ".pdf";

// Keys shared by several records.
inline constexpr const char* issue = "issue";
inline constexpr const char* printer = "printer";
inline constexpr const char* receipt = "receipt";
inline constexpr const char* digest = "digest";
inline constexpr const char* confirmed_by = "confirmedBy";
inline constexpr std::string_view confirmed_by_person = "person";

// Print receipt.
inline constexpr const char* printed_at = "printedAt";
inline constexpr const char* page_count = "pageCount";
inline constexpr const char* page_range = "pageRange";
inline constexpr const char* reprints = "reprints";
inline constexpr const char* failed_reprints = "failedReprints";
inline constexpr const char* recorded_at = "recordedAt";

// Markers (print and display).
inline constexpr const char* state = "state";
inline constexpr std::string_view state_submitting = "submitting";
inline constexpr std::string_view state_reprinting = "reprinting";
inline constexpr const char* started_at = "startedAt";
inline constexpr const char* outcome = "outcome";
inline constexpr std::string_view outcome_refused = "refused";
inline constexpr std::string_view outcome_uncertain = "uncertain";
inline constexpr const char* cause = "cause";
inline constexpr std::string_view cause_timed_out = "timedOut";
inline constexpr std::string_view cause_killed = "killed";
inline constexpr std::string_view cause_no_answer = "noAnswer";
inline constexpr const char* diagnosis = "diagnosis";
inline constexpr const char* http_status = "httpStatus";
inline constexpr const char* reason = "reason";
inline constexpr std::size_t max_reason_bytes = 300;

// Upload record.
inline constexpr const char* uploaded_at = "uploadedAt";
inline constexpr const char* display_model = "displayModel";

}  // namespace quillo::records
