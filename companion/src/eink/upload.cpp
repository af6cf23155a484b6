#include "eink/upload.hpp"

#include "common/tools.hpp"
#include "common/utf8.hpp"
#include "network_settings.hpp"
#include "process.hpp"
#include "state.hpp"

#include <filesystem>

namespace quillo::eink {

std::vector<std::string> curl_arguments() {
  return {"-q",          "--silent",    "--max-time", "45",        "--connect-timeout", "10",
          "--proto",     "=https",     "--max-redirs", "0",              "--output",
          "/dev/null",   "--write-out", "%{http_code}", "--no-location", "--no-verbose",
          "--config",    "-"};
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

std::string upload_config(std::string_view webhook, std::string_view upload_path) {
  std::string text;
  text += "url = \"";
  text += webhook;
  text += "\"\n";
  text += "request = \"POST\"\n";
  text += "header = \"Content-Type: image/png\"\n";
  text += "data-binary = \"@";
  text += escape_config_path(upload_path);
  text += "\"\n";
  text += "globoff\n";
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
    if (value > 0xFFFF) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<std::uint16_t, std::string> upload_with_curl(const std::string& webhook, const std::string& dir,
                                                           std::string_view frame) {
  const std::string upload_path = (std::filesystem::path(dir) / upload_file_name).string();
  if (auto written = atomic_write(upload_path, frame); !written) return std::unexpected(written.error());

  auto network = network_config();
  if (!network) return std::unexpected(network.error());
  auto curl = run_program(std::string(tools::curl), curl_arguments(), upload_config(webhook, upload_path) + *network,
                          ErrorOutput::discard);
  if (!curl) {
    if (curl.error().stage == ProcessFailure::Stage::open_input) {
      return std::unexpected(std::string(upload_input_message));
    }
    return std::unexpected(curl.error().message);
  }
  if (!curl->success()) return std::unexpected(std::string(curl_failed_message));
  return parse_http_status(curl->out);
}

}  // namespace quillo::eink
