/*
 * Writes, reads and removes the XDG autostart entry that starts the application at login.
 * entryPath places the entry under the config home. enable builds the text with entryText, writes
 * it to a temporary file in the same folder and renames that over the entry, so a reader sees
 * either the old file or the new one whole. isEnabled reads the file and asks entryActive whether
 * Hidden=true appears in the main group, and disable unlinks it. Failures come back as the
 * system's message text.
 */
#include "login_item.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/file_io.hpp"

namespace quillo {
namespace {

// XDG_CONFIG_HOME counts only when it is absolute, so an empty or relative value falls back to
// $HOME/.config; with HOME unset as well, the result is the relative path ".config".
std::filesystem::path config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "") / ".config";
}

// One argument of an Exec line: quoted when it holds a reserved character, with the
// characters that stay special inside quotes escaped by a backslash; "%" doubled.
std::string exec_argument(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  // An empty argument is quoted too, so it stays one argument instead of vanishing; "/opt/My
  // App/QuilloBar" becomes "\"/opt/My App/QuilloBar\"", and "50%" becomes "50%%" because a single
  // % starts a field code.
  const bool quote = arg.empty() || arg.find_first_of(reserved) != std::string_view::npos;
  if (quote) out += '"';
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    // Inside double quotes only these four characters keep a meaning, so only they get a
    // backslash.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

// The escapes of a desktop entry string value.
std::string string_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string system_text(int error) { return std::strerror(error); }

}  // namespace

std::filesystem::path LoginItem::entryPath() { return config_home() / "autostart" / "QuilloBar.desktop"; }

std::string LoginItem::entryText(const std::filesystem::path& executable) {
  // The Exec value passes through both layers, quoting first and string escaping second: "/x/a b$"
  // is quoted as "/x/a b\$", and string_value then doubles that backslash.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillo\n"
         "Comment=Your newspaper, delivered.\n"
         "Exec=" + string_value(exec_argument(executable.string())) + "\n"
         "Icon=quillo\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Walks the text line by line; the loop runs while pos <= size so a last line without a newline is
// still read, and it ends because pos moves past the end.
bool LoginItem::entryActive(std::string_view text) {
  bool in_main_group = false;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Any group header switches groups, so a Hidden key under another group is ignored.
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Keys lose trailing spaces and values lose leading spaces, so "Hidden = true" counts, but the
    // value must be exactly "true"; empty text or no such key leaves the entry active.
    if (key == "Hidden" && value == "true") return false;
  }
  return true;
}

bool LoginItem::isEnabled() {
  std::ifstream in(entryPath(), std::ios::binary);
  // A missing or unreadable entry counts as disabled.
  if (!in) return false;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return entryActive(text);
}

std::expected<void, std::string> LoginItem::enable(const std::filesystem::path& executable) {
  const std::filesystem::path target = entryPath();
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());

  const std::string text = entryText(executable);
  // The temporary file sits beside the target so the rename stays on one filesystem; the leading
  // dot hides it.
  std::string temp = (target.parent_path() / ".QuilloBar.desktop.XXXXXX").string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return std::unexpected(system_text(errno));
  if (auto written = write_all(fd, text); !written) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(system_text(written.error()));
  }
  // Desktop entries are ordinary readable files; mkstemp made it private.
  bool ok = ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  // errno is taken before close, which could overwrite it.
  int error = ok ? 0 : errno;
  // A failing close counts only when nothing failed before it, so the first error is the one
  // reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return std::unexpected(system_text(error));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Kept before unlink can change errno.
    const int error = errno;
    ::unlink(temp.c_str());
    return std::unexpected(system_text(error));
  }
  return {};
}

std::expected<void, std::string> LoginItem::disable() {
  // ENOENT means the entry was already gone; any other unlink failure is reported.
  if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT) return std::unexpected(system_text(errno));
  return {};
}

}  // namespace quillo
