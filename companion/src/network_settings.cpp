/*
 * Turns network.conf into curl configuration lines. network_config finds the file under an
 * absolute HOME and reads it with a 64 KB cap, treating a missing file as no settings. It hands
 * the text to network_config_lines, which walks it line by line, keeps only the two known keys,
 * rewrites each value in one double-quoted form, and stops at the first bad line.
 */
#include "network_settings.hpp"

#include "common/state_layout.hpp"
#include "state.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace quillo {
namespace {

constexpr std::size_t max_settings_bytes = 64 * 1024;
constexpr std::array<std::string_view, 2> keys = {"cacert", "connect-to"};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool plain_value(std::string_view value) {
  return !value.empty() && std::none_of(value.begin(), value.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  });
}

}  // namespace

// Line numbers count every line, skipped ones included, so messages match what an editor shows.
// Because trim drops a trailing '\r', CRLF files read the same as LF files.
std::expected<std::string, std::string> network_config_lines(std::string_view text, const std::string& path) {
  std::string out;
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.starts_with('#')) continue;
    const auto where = path + ": line " + std::to_string(number) + ": ";
    // The key ends at the first '=', ':', space or tab, so a bare "cacert" fails. For example,
    // "connect-to: a::b:443" splits at index 10, and the steps below reduce the value to
    // "a::b:443".
    const std::size_t split = line.find_first_of("=: \t");
    const std::string_view key = line.substr(0, split);
    if (split == std::string_view::npos || std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return std::unexpected(where + "only cacert and connect-to lines are read");
    }
    std::string_view value = trim(line.substr(split));
    // Only one separator is removed: "cacert == x" keeps "= x" as its value, which passes the
    // check.
    if (value.starts_with('=') || value.starts_with(':')) value = trim(value.substr(1));
    // One pair of surrounding quotes is stripped. A lone '"' is too short to strip, so plain_value
    // rejects it.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!plain_value(value)) return std::unexpected(where + "the value cannot be read");
    out += std::string(key) + " = \"" + std::string(value) + "\"\n";
  }
  return out;
}

std::expected<std::string, std::string> network_config() {
  // Found as the state directory is, without creating it: no HOME, no settings.
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::string();
  const std::string path =
      std::string(home) + "/" + std::string(state_layout::state_dir) + "/" + std::string(network_settings_file);
  auto text = read_whole_file(path, max_settings_bytes);
  if (!text) {
    // Only a file that is not there at all means no settings.
    if (text.error() == os_error(ENOENT)) return std::string();
    return std::unexpected(path + ": " + text.error());
  }
  return network_config_lines(*text, path);
}

}  // namespace quillo
