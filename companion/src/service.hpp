#pragma once
// The Quillo web service client (the system's curl, the key on its standard input), the
// manifest reading rules, and the issue download.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo {

inline constexpr std::string_view http_program = "/usr/bin/curl";
inline constexpr std::string_view manifest_path = "/api/print/latest";
inline constexpr std::string_view pdf_path = "/api/print/latest/pdf";

inline constexpr std::string_view invalid_settings_message = "Set a valid HTTPS Quillo URL and print token";
inline constexpr std::string_view invalid_issue_message = "Invalid issue identifier";
inline constexpr std::string_view page_count_mismatch_message = "PDF page count does not match the issue manifest";
inline constexpr std::string_view edition_changed_message =
    "The latest edition or delivery permission changed; check again";

// At least 8 bytes, starting with exactly "https://", no line feed, carriage return or
// double quotation mark anywhere.
bool valid_base_url(std::string_view base_url);
// 1 to 1024 bytes of ASCII letters, digits and "._~+/=-".
bool valid_key(std::string_view key);
// The base URL with every trailing "/" removed, then the path.
std::string request_url(std::string_view base_url, std::string_view path);
// curl's arguments for one request: "--fail-with-body", "--silent", "--show-error",
// "--max-time", "45", "--config", "-", the URL.
std::vector<std::string> http_arguments(std::string_view url);
// Bounds on the service's answers.
inline constexpr std::size_t max_manifest_bytes = std::size_t{1} << 20;
inline constexpr std::size_t max_pdf_bytes = std::size_t{256} << 20;
// The bound on the answer at `path`: the manifest's, or the PDF's.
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

// The download rule: 1 to 160 bytes, each an ASCII letter, digit, "-" or "_".
bool valid_download_issue(std::string_view issue);
// The print rule: the same characters, no length bounds.
bool valid_issue_characters(std::string_view issue);

// Fetches, validates and stores the current issue in the feed connection directory;
// returns the download record, {"state":"disabled"} or {"state":"waiting"}.
std::expected<nlohmann::json, std::string> download(const std::string& base_url, const std::string& key,
                                                    std::uint64_t page_limit);

}  // namespace quillo
