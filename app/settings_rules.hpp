#pragma once
// The rules of saving the settings window, apart from any effect: the service address, the
// display webhook pre-check, the delivery key's characters, the page limit, and when and how
// to ask before automatic delivery is switched on or changed.

#include <QString>
#include <optional>

#include "kit/display_model.hpp"

namespace quillo::settings_rules {

// The typed service address with spaces and tabs removed from both ends (line breaks stay and
// make it fail), when it is an https URL with a host, no user name or password, a path that is
// empty or "/", no query and no fragment; returned as the URL's text without leading and
// trailing "/".
std::optional<QString> normalizedOrigin(const QString& typed);

// White space and line breaks removed from both ends (the typed key and the typed webhook).
QString trimmed(const QString& typed);

// The application's pre-check of a TRMNL image webhook address.
bool webhookAcceptable(const QString& address);

// A typed delivery key, by the companion's rule (valid_key): 1 to 1024 characters, each an ASCII
// letter or digit or one of "._~+/=-".
bool keyAcceptable(const QString& key);

// The page limit clamped to 1...4.
int clampedPages(int pages);

// What the confirmation rule compares: the form as it would be saved and the stored settings.
struct ConfirmationCheck {
  bool automatic;  // the form's automatic delivery
  bool storedAutomatic;
  DeliveryDestination destination;
  DeliveryDestination storedDestination;
  bool typedWebhookEmpty;
  QString origin;        // normalized
  QString storedOrigin;  // or the default service origin
  QString printer;
  QString storedPrinter;  // empty when missing
  int pages;              // clamped
  int storedPages;        // read with its default
  DisplayModel display;
  DisplayModel storedDisplay;
};

// True when saving must first ask "Deliver new issues automatically?". A new key alone does not
// ask again: it replaces the one that automatic delivery already runs with.
bool confirmationNeeded(const ConfirmationCheck& check);

// The confirmation's informative text for the destination.
QString confirmationText(DeliveryDestination destination);

}  // namespace quillo::settings_rules
