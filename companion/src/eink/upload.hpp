#pragma once
// The curl upload step of a display sync: the frame goes to "upload.png" in the connection
// directory, and the system's curl posts it to the webhook. The webhook address and the file
// reach curl only through its configuration on standard input, never through its arguments.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo::eink {

inline constexpr std::string_view upload_file_name = "upload.png";
// Where curl puts TRMNL's answer to an upload, read back for its reason and then removed.
inline constexpr std::string_view answer_file_name = "upload-answer.tmp";

inline constexpr std::string_view upload_input_message = "Could not open upload input";
inline constexpr std::string_view curl_failed_message =
    "Display upload result is uncertain. It may have been accepted; automatic retry is stopped. "
    "Check TRMNL before resetting the pending sync";

// What TRMNL answered an upload: its HTTP status (0 when curl printed none) and the words of its
// answer (empty when it gave none).
struct UploadAnswer {
  UploadAnswer(std::uint16_t http_status = 0, std::string answer_reason = {})  // NOLINT: a status alone converts
      : status(http_status), reason(std::move(answer_reason)) {}
  std::uint16_t status;
  std::string reason;
};

// The fifteen arguments of curl, in order. They do not start with -q, so the user's .curlrc
// still applies, except where they override it: "--no-location" (a redirect is never followed,
// whatever the .curlrc says) and "--no-verbose" (no verbose or trace output, which would
// quote the webhook's path, to the terminal or a file).
std::vector<std::string> curl_arguments();

// A path as text for a double-quoted curl configuration value: bytes that are not UTF-8 become
// U+FFFD, every backslash is doubled, every double quotation mark gets a backslash in front,
// and a line feed is written as \n (a raw one would end the value and start a new line).
std::string escape_config_path(std::string_view path);

// The configuration text written to curl's standard input: url, request, header, data-binary,
// globoff and output (TRMNL's answer goes to `answer_path`), one per line, each ending in a
// line feed. `webhook` is the normalised address,
// which holds no backslash or double quotation mark and is inserted unchanged. globoff keeps
// curl from expanding "[...]" or "{...}" in the address into several uploads.
std::string upload_config(std::string_view webhook, std::string_view upload_path, std::string_view answer_path);

// The reason in the text of TRMNL's answer: the "message" or "error" string of a JSON object,
// else the text itself; trimmed, without secrets, and cut to records::max_reason_bytes at a
// character boundary.
std::string answer_reason(std::string_view answer);

// curl's --write-out text turned into the HTTP status: trimmed, then an unsigned 16-bit decimal
// number; anything else (such as no text at all) is 0, no usable status.
std::uint16_t parse_http_status(std::string_view output);

// Writes the frame to "upload.png" in `dir`, posts it with curl to `webhook`, and returns the
// HTTP status (0 when curl printed none) with the reason of TRMNL's answer. Errors: the write's
// or the operating system's message, upload_input_message, or curl_failed_message when curl
// exits with an error or a signal.
std::expected<UploadAnswer, std::string> upload_with_curl(const std::string& webhook, const std::string& dir,
                                                           std::string_view frame);

}  // namespace quillo::eink
