#pragma once
// The Quillo web service client (the system's curl, the key on its standard input), the
// manifest reading rules, and the issue download.

#include "common/delivery_key.hpp"
#include "common/issue_id.hpp"
#include "issue_pdf.hpp"
#include "stored_copy.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

inline constexpr std::string_view manifest_path = "/api/print/latest";
inline constexpr std::string_view pdf_path = "/api/print/latest/pdf";

inline constexpr std::string_view invalid_settings_message = "Set a valid HTTPS Quillo URL and print token";
inline constexpr std::string_view page_count_mismatch_message = "PDF page count does not match the issue manifest";
inline constexpr std::string_view edition_changed_message =
    "The latest edition or delivery permission changed; check again";

// At least 8 bytes, starting with exactly "https://", no line feed, carriage return or
// double quotation mark anywhere.
bool valid_base_url(std::string_view base_url);
// The base URL with every trailing "/" removed, then the path.
std::string request_url(std::string_view base_url, std::string_view path);
// curl's arguments for one request: "-q" first (no ~/.curlrc), "--fail-with-body", "--silent",
// "--show-error", "--max-time", "45", the options that keep redirects and traces off,
// "--config", "-", the URL. The configuration on standard input adds network.conf's lines.
std::vector<std::string> http_arguments(std::string_view url);
// Bounds on the service's answers.
inline constexpr std::size_t max_manifest_bytes = std::size_t{1} << 20;
// The bound on the answer at `path`: the manifest's, or the PDF's (max_issue_pdf_bytes).
std::size_t answer_limit(std::string_view path);

// The configuration curl reads on its standard input: the authorization header, no URL
// globbing, and the largest answer accepted.
std::string http_config(std::string_view key, std::size_t max_bytes);

// GET base URL + path through curl; the response body, or "Quillo request failed: {curl's
// standard error}" (the key removed) when curl exits unsuccessfully (status 400 or more, no
// connection, time-out), a message naming the bound when the answer is larger than
// `answer_limit`, or the operating system's message when curl cannot be run.
std::expected<std::string, std::string> http(const std::string& base_url, const std::string& key,
                                             std::string_view path);

// What is read of the issue manifest; everything else is ignored.
struct Manifest {
  bool enabled = false;                    // "enabled" is the JSON literal true
  std::optional<std::string> issue;        // "issue"."id" when "issue" is an object and "id" a string
  std::optional<std::uint64_t> page_count;  // "issue"."pageCount" when a non-negative integer
};

// Parses a manifest body; a body that is not JSON fails with the JSON reader's message.
std::expected<Manifest, std::string> read_manifest(std::string_view body);

// ---- conditional requests for the issue PDF ----

// Kept beside the stored "{issue}.pdf" in the feed connection directory: what the service
// said about those bytes, their digest and page count, and what identifies the file that was
// checked to hold them (none when it could not be checked that way).
inline constexpr std::string_view validator_file = "pdf-validator.json";

struct PdfValidator {
  std::string issue;
  std::string etag;           // empty when the service sent none
  std::string last_modified;  // empty when the service sent none
  std::string sha256;         // of the stored PDF
  std::uint64_t page_count = 0;
  std::optional<StoredCopy> copy;  // "stored"
  bool operator==(const PdfValidator&) const = default;
};

// An entity tag as sent in ETag: optionally "W/", then a quoted string of visible ASCII
// without '"'; at most 256 bytes.
bool valid_etag(std::string_view etag);
// A Last-Modified value that can be sent back: 1 to 64 bytes of printable ASCII without '"'
// or backslash.
bool valid_http_date(std::string_view date);

// The validator file's text (compact, absent validators left out), and its reading: nothing
// for text that is not such a record.
std::string validator_text(const PdfValidator& validator);
std::optional<PdfValidator> read_validator(std::string_view text);

// The configuration for a PDF request: the authorization line; with a validator,
// If-None-Match with its ETag, or else If-Modified-Since with its Last-Modified. Every request
// adds the write-out that appends the status, the redirect's address and the validators of
// the answer to the body.
std::string pdf_config(std::string_view key, const std::optional<PdfValidator>& validator);

// curl's standard output for a request, split: the body, the HTTP status, where a redirect
// would have led, and the response's ETag and Last-Modified (empty when absent). Nothing when
// the trailer is not there.
struct PdfAnswer {
  std::string body;
  int status = 0;
  std::string redirect;
  std::string etag;
  std::string last_modified;
};
std::optional<PdfAnswer> split_pdf_answer(std::string out);
// curl's standard output for `count` requests in one run, each answer followed by the
// trailer of split_pdf_answer and a line with its body's size. Nothing when it is not that.
std::optional<std::vector<PdfAnswer>> split_sized_answers(std::string out, std::size_t count);

// The issue PDF as one delivery step sees it.
struct IssuePdf {
  std::string bytes;                       // empty for a stored copy fetched with PdfBytes::when_new
  std::uint64_t pages = 0;
  std::string sha256;
  bool stored = false;                     // the bytes are the feed directory's "{issue}.pdf" (a 304)
  // To keep with new bytes, when the service sent one; for a stored copy, its record renewed
  // after its bytes were checked again.
  std::optional<PdfValidator> validator;
  // With ManifestAfter::same_run, the manifest's body when its answer was a 2xx one.
  std::optional<std::string> manifest_after;
};

// Fetches "/api/print/latest/pdf" for `issue`. When the feed connection directory of this
// base URL and key keeps a validator for this issue, the request carries it. On 304 the
// stored PDF is used when it is still the file recorded with the validator (same device,
// inode, size and times: nothing is read); when only its change time moved (a hard link),
// or the record has no file recorded, its bytes must still have the digest. Otherwise the PDF
// is fetched again without a validator. New bytes are validated with validate_pdf. Writes
// nothing. With PdfBytes::when_new a stored copy is only checked, not loaded.
// With ManifestAfter::same_run the manifest is requested right after the PDF by the same curl
// run, over the same connection and with the same options (no request follows a failed one);
// its body comes back in `manifest_after`.
enum class PdfBytes { keep, when_new };
enum class ManifestAfter { none, same_run };
std::expected<IssuePdf, std::string> fetch_issue_pdf(const std::string& base_url, const std::string& key,
                                                    const std::string& issue, PdfBytes bytes = PdfBytes::keep,
                                                    ManifestAfter then = ManifestAfter::none);

// Keeps new bytes of `issue` (checked, not a stored copy) as "{issue}.pdf" in the feed
// connection directory with their validator (or without any, removing an older one), so the
// next request for them can be a conditional one; the validator records the file once its
// bytes are checked on disk. A stored copy is left as it is (its renewed validator is
// written). Returns the directory.
std::expected<std::string, std::string> keep_in_feed(const std::string& base_url, const std::string& key,
                                                    const std::string& issue, const IssuePdf& pdf);

// Fetches, validates and stores the current issue in the feed connection directory;
// returns the download record, {"state":"disabled"} or {"state":"waiting"}. Files whose
// bytes are already what would be written are left alone.
std::expected<nlohmann::json, std::string> download(const std::string& base_url, const std::string& key,
                                                    std::uint64_t page_limit);

}  // namespace quillo
