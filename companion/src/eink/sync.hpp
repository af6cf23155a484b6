#pragma once
// Paced, receipted upload of a display frame to the image webhook.
//
// Three files in the display connection directory carry the promises of a sync:
// "last-synced.json" (the success receipt) answers a repeated sync of the same frame and issue
// at once and spaces uploads; "last-attempt.json" spaces upload attempts; "pending-sync.json"
// (the in-flight marker, created exclusively) is the lock of the connection and, when an upload
// may or may not have reached TRMNL, stays until a person removes it.

#include "common/issue_id.hpp"
#include "eink/pacing.hpp"
#include "eink/upload.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quillo::eink {

inline constexpr std::string_view choose_model_message = "Choose TRMNL OG (800×480) or X (1872×1404)";
inline constexpr std::string_view in_progress_message =
    "A display sync is in progress or uncertain. Inspect its receipt before retrying; do not upload blindly";
// "Display upload result is uncertain (HTTP {status}). Check TRMNL before resetting the pending
// sync; automatic retry is stopped" ("(no HTTP status)" for status 0).
std::string uncertain_status_message(std::uint16_t status);
inline constexpr std::string_view uploaded_message =
    "Uploaded to TRMNL. The physical screen updates on its next Wi-Fi refresh; this is not a device-display "
    "acknowledgment.";

// "TRMNL rejected the upload (HTTP {status}). Check the image webhook and device model; no success
// receipt was recorded"
std::string rejected_message(std::uint16_t status);

// The upload step: receives the frame bytes, returns the HTTP status (0 meaning no usable
// status) with TRMNL's reason, or a failure message.
using UploadStep = std::function<std::expected<UploadAnswer, std::string>(std::string_view frame)>;

// The display model of a frame size: "og" or "x" (empty for any other size).
std::string_view display_model(std::uint32_t width, std::uint32_t height);

// Keeps `record` (an upload record: "issue" and what records.hpp lists) as uploaded/{issue}.json
// in the display connection directory `dir`. An issue that is no valid identifier gets none.
std::expected<void, std::string> record_upload(const std::string& dir, const nlohmann::json& record);

// How an HTTP status is judged: 2xx uploaded; 1-199 and 300-499 refused for good; 0 and 500 and
// above uncertain (it may or may not have been accepted).
enum class StatusClass { uploaded, rejected, uncertain };
StatusClass classify_status(std::uint16_t status);

// Checks the webhook, derives its connection directory, reads the frame at `image_path` and runs
// sync_with with the curl upload step. Returns the result object or the failure message.
std::expected<nlohmann::json, std::string> sync(const std::string& image_path, const std::string& issue,
                                                std::uint32_t width, std::uint32_t height,
                                                const std::string& webhook);

// The pacing, locking and receipt logic of a sync in connection directory `dir`; the network is
// reached only through `upload`. Returns {"issue","state":"already_synced"} or
// {"issue","message","state":"uploaded"}, or the failure message.
std::expected<nlohmann::json, std::string> sync_with(std::string_view frame, const std::string& issue,
                                                     std::uint32_t width, std::uint32_t height,
                                                     const std::string& dir, const UploadStep& upload);

}  // namespace quillo::eink
