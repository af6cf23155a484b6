/*
 * Builds and runs the curl upload of a frame. The frame is written to a file in the connection
 * directory, and curl reads its whole configuration (webhook, body file, answer file) from
 * standard input. curl prints only the HTTP status on standard output and writes TRMNL's answer to
 * a second file, which is read for a short reason and then deleted. escape_config_path and
 * upload_config make the configuration text, and answer_reason and parse_http_status turn curl's
 * two outputs into an UploadAnswer.
 */
#include "eink/upload.hpp"

#include "common/file_io.hpp"
#include "common/records.hpp"
#include "common/tools.hpp"
#include "common/utf8.hpp"
#include "process.hpp"
#include "redact.hpp"
#include "state.hpp"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>
#include <limits>

namespace quillo::eink {

std::vector<std::string> curl_arguments() {
  // With --write-out %{http_code} and the answer body sent to the configured output file, curl's
  // standard output is the status alone, which parse_http_status reads; --config - makes curl take
  // upload_config's text from standard input.
  return {"--silent",      "--max-time",   "45",         "--connect-timeout", "10",
          "--proto",       "=https",       "--max-redirs", "0",                "--write-out",
          "%{http_code}",  "--no-location", "--no-verbose", "--config",         "-"};
}

std::string escape_config_path(std::string_view path) {
  std::string text = lossy_utf8(path);
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string upload_config(std::string_view webhook, std::string_view upload_path, std::string_view answer_path) {
  std::string text;
  text += "url = \"";
  text += webhook;
  text += "\"\n";
  text += "request = \"POST\"\n";
  text += "header = \"Content-Type: image/png\"\n";
  // The leading @ makes curl send the contents of the named file as the body, not the path text.
  text += "data-binary = \"@";
  text += escape_config_path(upload_path);
  text += "\"\n";
  text += "globoff\n";
  text += "output = \"";
  text += escape_config_path(answer_path);
  text += "\"\n";
  return text;
}

std::string answer_reason(std::string_view answer) {
  std::string text = lossy_utf8(answer);
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_object()) {
    for (const char* key : {"message", "error"}) {
      if (auto found = json.find(key); found != json.end() && found->is_string()) {
        text = found->get<std::string>();
        break;
      }
    }
  }
  text = trim_whitespace(without_secrets(text));
  if (text.size() > records::max_reason_bytes) {
    // If the cut lands on a UTF-8 continuation byte (10xxxxxx), it steps back to that character's
    // lead byte, so a character that would straddle the limit is dropped whole rather than split.
    std::size_t cut = records::max_reason_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  return text;
}

std::uint16_t parse_http_status(std::string_view output) {
  std::string text = trim_whitespace(lossy_utf8(output));
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so the value never passes 65535 before the next multiply: "200"
    // gives 200, "+404" gives 404, and "70000" and "2x0" give 0.
    if (value > 0xFFFF) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<UploadAnswer, std::string> upload_with_curl(const std::string& webhook, const std::string& dir,
                                                          std::string_view frame) {
  const std::string upload_path = (std::filesystem::path(dir) / upload_file_name).string();
  if (auto written = atomic_write(upload_path, frame); !written) return std::unexpected(written.error());
  const std::string answer_path = (std::filesystem::path(dir) / answer_file_name).string();
  ::unlink(answer_path.c_str());

  auto curl = run_program(std::string(tools::curl), curl_arguments(), upload_config(webhook, upload_path, answer_path),
                          ErrorOutput::discard);
  // TRMNL's words, when it sent any: only the first bytes are read, and the file goes.
  std::string reason;
  if (auto answer = open_stored(answer_path, std::numeric_limits<std::size_t>::max())) {
    std::string head(4096, '\0');
    if (auto got = read_fully(answer->fd.get(), head.data(), head.size())) {
      head.resize(*got);
      reason = answer_reason(head);
    }
  }
  ::unlink(answer_path.c_str());
  // The answer was read and removed before curl's outcome is looked at, so no answer file stays
  // behind when curl fails.
  if (!curl) {
    if (curl.error().stage == ProcessFailure::Stage::open_input) {
      return std::unexpected(std::string(upload_input_message));
    }
    return std::unexpected(curl.error().message);
  }
  if (!curl->success()) return std::unexpected(std::string(curl_failed_message));
  return UploadAnswer(parse_http_status(curl->out), std::move(reason));
}

}  // namespace quillo::eink
