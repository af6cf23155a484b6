/*
 * Runs one display sync: checks the webhook and the frame, consults the pacing records, claims a
 * marker file, writes the start and attempt records, uploads, and settles the marker by the
 * answer. sync sets up the connection, reads the image and hands sync_with an upload step bound to
 * curl. sync_with receives that step as a parameter, so the same flow can run with another upload
 * function. Success and rejection remove the marker. An uncertain answer, or a curl run with no
 * answer, leaves it holding the start record and what was learnt. A successful upload writes the
 * receipt that later prior calls read.
 */
#include "eink/sync.hpp"

#include "common/display_frames.hpp"
#include "common/records.hpp"
#include "common/result_lines.hpp"
#include "common/sha256.hpp"
#include "common/state_layout.hpp"
#include "eink/connection.hpp"
#include "eink/frame.hpp"
#include "eink/upload.hpp"
#include "marker.hpp"
#include "prune.hpp"
#include "state.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <variant>

namespace quillo::eink {
namespace {

std::string join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

std::expected<void, std::string> remove_marker(const std::string& marker) {
  // A failed unlink becomes the operating system's error text.
  if (::unlink(marker.c_str()) != 0) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace

std::string uncertain_status_message(std::uint16_t status) {
  // 0 gives "no HTTP status"; 503 gives "HTTP 503".
  const std::string answer = status == 0 ? "no HTTP status" : "HTTP " + std::to_string(status);
  return "Display upload result is uncertain (" + answer +
         "). Check TRMNL before resetting the pending sync; automatic retry is stopped";
}

std::string_view display_model(std::uint32_t width, std::uint32_t height) {
  // Any other size gives an empty model name.
  if (width == og_frame.width && height == og_frame.height) return "og";
  if (width == x_frame.width && height == x_frame.height) return "x";
  return {};
}

std::expected<void, std::string> record_upload(const std::string& dir, const nlohmann::json& record) {
  const auto issue = record.find(records::issue);
  // An issue that is missing, not a string or fails the identifier rule writes nothing and still
  // counts as success.
  if (issue == record.end() || !issue->is_string() || !valid_issue_id(issue->get<std::string>())) return {};
  const std::string folder = join(dir, records::uploaded_dir);
  if (auto made = make_private_dir(folder); !made) return made;
  // Written atomically as <issue><receipt extension> inside the uploaded folder.
  return atomic_write(join(folder, issue->get<std::string>() + std::string(records::receipt_extension)),
                      to_json_text(record, JsonStyle::pretty));
}

std::string rejected_message(std::uint16_t status) {
  return "TRMNL rejected the upload (HTTP " + std::to_string(status) +
         "). Check the image webhook and device model; no success receipt was recorded";
}

StatusClass classify_status(std::uint16_t status) {
  // 204 is uploaded; 100, 302 and 404 are rejected; 0 and anything from 500 up are uncertain.
  if (status >= 200 && status <= 299) return StatusClass::uploaded;
  if ((status >= 1 && status <= 199) || (status >= 300 && status <= 499)) return StatusClass::rejected;
  return StatusClass::uncertain;
}

std::expected<nlohmann::json, std::string> sync_with(std::string_view frame, const std::string& issue,
                                                     std::uint32_t width, std::uint32_t height,
                                                     const std::string& dir, const UploadStep& upload) {
  // All checks here run before any file is read or written.
  if (!is_display_frame(width, height)) return std::unexpected(std::string(choose_model_message));
  if (!valid_issue_id(issue)) return std::unexpected(std::string(invalid_issue_message));
  if (auto valid = validate_png(frame, width, height); !valid) return std::unexpected(valid.error());

  const std::string receipt_path = join(dir, receipt_name);
  const std::string marker = join(dir, state_layout::sync_marker);
  // The digest ties both the receipt and the already-synced test to these exact frame bytes.
  const std::string digest = sha256_hex(frame);

  // First look, without the lock: spares creating a marker when the answer is already known.
  auto first = prior(receipt_path, issue, digest);
  if (!first) return std::unexpected(first.error());
  if (*first) return **first;

  // Claim. The marker and its directory entry are flushed to disk before anything is sent; the
  // marker stays locked while this run lasts, so a person can tell a sync in flight from one
  // left behind. The start record goes into the marker through its descriptor.
  auto claimed = claim_marker(marker, "", 0600);
  // A failed claim, or any result other than a lock, is reported as a sync already in progress.
  if (!claimed || !std::holds_alternative<MarkerLock>(*claimed)) {
    return std::unexpected(std::string(in_progress_message));
  }

  // Second look, under the claim: a run may have finished between the first look and the claim.
  auto second = prior(receipt_path, issue, digest);
  // The marker goes first on either outcome, so this run leaves no stray claim; when removal
  // fails, its error is what returns.
  if (!second || *second) {
    if (auto removed = remove_marker(marker); !removed) return std::unexpected(removed.error());
    if (!second) return std::unexpected(second.error());
    return **second;
  }

  const std::string model(display_model(width, height));
  nlohmann::json start{{records::digest, digest},
                       {records::display_model, model},
                       {records::issue, issue},
                       {records::started_at, now()}};
  auto& lock = std::get<MarkerLock>(*claimed);
  // The start record is in the marker before the attempt record and the upload.
  if (auto written = lock.rewrite(to_json_text(start)); !written) return std::unexpected(written.error());

  nlohmann::json attempt{{"attemptedAt", now()}};
  // The attempt is recorded before sending, so even a failed upload paces the next attempt by five
  // minutes.
  if (auto written = atomic_write(join(dir, attempt_name), to_json_text(attempt)); !written) {
    return std::unexpected(written.error());
  }

  auto answer = upload(frame);
  if (!answer) {
    // The marker stays; when curl ran and gave no answer, it says so.
    if (answer.error() == curl_failed_message) {
      nlohmann::json held = start;
      held[records::outcome] = records::outcome_uncertain;
      held[records::cause] = records::cause_no_answer;
      (void)lock.rewrite(to_json_text(held));
    }
    return std::unexpected(answer.error());
  }
  const std::uint16_t status = answer->status;

  switch (classify_status(status)) {
    case StatusClass::uploaded: {
      const std::uint64_t at = now();
      nlohmann::json receipt{{"digest", digest}, {"httpStatus", status}, {"issue", issue}, {"uploadedAt", at}};
      // The receipt is written before the marker is removed, so a run stopping in between leaves a
      // marker, never an unrecorded success.
      if (auto written = atomic_write(receipt_path, to_json_text(receipt, JsonStyle::pretty)); !written) {
        return std::unexpected(written.error());
      }
      // The issue's own record, for the history of deliveries; losing it loses no promise.
      nlohmann::json record = receipt;
      record[records::display_model] = model;
      (void)record_upload(dir, record);
      if (auto removed = remove_marker(marker); !removed) return std::unexpected(removed.error());
      // Older issues' PDFs and frames go once this one is delivered; a failure costs only space.
      if (auto state = state_dir()) (void)prune_issue_files(*state, issue);
      return nlohmann::json{{"issue", issue}, {"message", uploaded_message}, {"state", result_lines::uploaded}};
    }
    case StatusClass::rejected:
      // A rejection records no receipt; the attempt record still paces the next try.
      if (auto removed = remove_marker(marker); !removed) return std::unexpected(removed.error());
      return std::unexpected(rejected_message(status));
    case StatusClass::uncertain:
      break;
  }
  // The marker stays, with what TRMNL answered.
  nlohmann::json held = start;
  // The held record is the start record plus the outcome, the status and any non-empty reason.
  held[records::outcome] = records::outcome_uncertain;
  held[records::http_status] = status;
  if (!answer->reason.empty()) held[records::reason] = answer->reason;
  (void)lock.rewrite(to_json_text(held));
  return std::unexpected(uncertain_status_message(status));
}

std::expected<nlohmann::json, std::string> sync(const std::string& image_path, const std::string& issue,
                                                std::uint32_t width, std::uint32_t height,
                                                const std::string& webhook) {
  auto connection = display_connection(webhook);
  if (!connection) return std::unexpected(connection.error());
  // The read is capped at the frame limit, with the same size message validate_png gives.
  auto frame = read_whole_file(image_path, max_frame_bytes, frame_size_message);
  if (!frame) return std::unexpected(frame.error());
  const DisplayConnection& to = *connection;
  return sync_with(*frame, issue, width, height, to.dir,
                   [&to](std::string_view bytes) { return upload_with_curl(to.webhook, to.dir, bytes); });
}

}  // namespace quillo::eink
