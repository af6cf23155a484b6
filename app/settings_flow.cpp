// Placeholder definitions so that the delegate links while the settings window, saving, key
// authorization and the launch sequence are being written; this file is replaced by them.

#include <QWidget>

#include "app_delegate.hpp"

namespace quillo {

void AppDelegate::showSettings() {
  if (!settings) settings = std::make_unique<QWidget>();
}

void AppDelegate::saveSettings() {}

void AppDelegate::authorizeKey() {}

void AppDelegate::applicationDidFinishLaunching() {}

bool AppDelegate::applicationShouldHandleReopen() {
  showSettings();
  return true;
}

}  // namespace quillo
