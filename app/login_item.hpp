#pragma once
// Opening the application at login: an XDG autostart entry "QuilloBar.desktop" in
// $XDG_CONFIG_HOME/autostart (~/.config/autostart when unset or not absolute). The login item
// is enabled when that entry exists and is not marked Hidden.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillo {

struct LoginItem {
  static std::filesystem::path entryPath();
  static bool isEnabled();
  // Writes the entry for the executable (replacing any older one); the error is the system's text.
  static std::expected<void, std::string> enable(const std::filesystem::path& executable);
  // Removes the entry; an entry that is already gone is no error.
  static std::expected<void, std::string> disable();

  // The entry's text for an executable, with the path quoted for the Exec key.
  static std::string entryText(const std::filesystem::path& executable);
  // Whether an entry's text leaves it active (no "Hidden=true" in the [Desktop Entry] group).
  static bool entryActive(std::string_view text);
};

}  // namespace quillo
