/*
 * Checks and normalizes what the settings window would save, with no side effects. The service
 * address and the webhook are each checked twice: against a strict QUrl parse and against the raw
 * typed text. The raw text is needed because the parser lower-cases the scheme and drops some
 * authority details. rawAuthority supplies the typed authority. The confirmation rule compares the
 * form with the stored settings, field by field.
 */
#include "settings_rules.hpp"

#include <QUrl>

#include "byte_view.hpp"
#include "common/constants.hpp"
#include "common/delivery_key.hpp"

namespace quillo::settings_rules {
namespace {

// The authority of an address written "scheme://authority...", exactly as typed.
QString rawAuthority(const QString& address) {
  const qsizetype start = address.indexOf(QStringLiteral("://"));
  if (start < 0) return {};
  qsizetype end = start + 3;
  while (end < address.size() && address[end] != u'/' && address[end] != u'?' && address[end] != u'#') ++end;
  return address.mid(start + 3, end - start - 3);
}

}  // namespace

std::optional<QString> normalizedOrigin(const QString& typed) {
  qsizetype begin = 0;
  qsizetype end = typed.size();
  while (begin < end && (typed[begin] == u' ' || typed[begin] == u'\t')) ++begin;
  while (end > begin && (typed[end - 1] == u' ' || typed[end - 1] == u'\t')) --end;
  const QString address = typed.mid(begin, end - begin);

  // The scheme is compared as typed: the parser would fold "HTTPS" to lower case.
  if (!address.startsWith(QLatin1String("https:"))) return std::nullopt;
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return std::nullopt;
  // The typed authority is also searched for '@', so a user-info marker is refused even when the
  // parsed user name and password are both empty.
  if (!url.userName().isEmpty() || !url.password().isEmpty() || rawAuthority(address).contains(u'@'))
    return std::nullopt;
  if (!url.path().isEmpty() && url.path() != QLatin1String("/")) return std::nullopt;
  if (url.hasQuery() || url.hasFragment()) return std::nullopt;

  QString normalized = url.toString(QUrl::FullyEncoded);
  while (normalized.startsWith(u'/')) normalized.remove(0, 1);
  while (normalized.endsWith(u'/')) normalized.chop(1);
  return normalized;
}

QString trimmed(const QString& typed) { return typed.trimmed(); }

bool webhookAcceptable(const QString& address) {
  // Counts code points rather than UTF-16 units, so the 2048 limit applies to characters as typed.
  if (address.toUcs4().size() > 2048) return false;
  for (const QChar c : address) {
    if (c == u'\n' || c == u'\r' || c == u'\\' || c == u'"') return false;
  }
  if (!address.startsWith(QLatin1String("https:"))) return false;
  const QUrl url(address, QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https")) return false;

  // The host must be the vendor's domain exactly as typed: no subdomain, no other case.
  QString authority = rawAuthority(address);
  if (authority.contains(u'@')) return false;
  // Drops the port before comparing, so "host:443" compares as "host".
  const qsizetype colon = authority.lastIndexOf(u':');
  if (colon >= 0) authority.truncate(colon);
  const QString vendor = QString::fromUtf8(constants::display_vendor_domain);
  // Both the typed authority and the parsed host must equal the vendor domain, which refuses case
  // variants and subdomains.
  if (authority != vendor || url.host() != vendor) return false;

  if (url.port() != -1 && url.port() != 443) return false;
  if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasFragment()) return false;
  const QString path = url.path(QUrl::FullyEncoded);
  // Something must follow "/api/": "/api/" alone is 5 characters and fails, while "/api/x" passes.
  return path.startsWith(QLatin1String("/api/")) && path.size() > 5;
}

bool keyAcceptable(const QString& key) {
  const QByteArray bytes = key.toUtf8();
  return valid_key(byteView(bytes));
}

// For example, 0 gives 1, 7 gives 4, and 3 stays 3.
int clampedPages(int pages) { return pages < 1 ? 1 : (pages > 4 ? 4 : pages); }

bool confirmationNeeded(const ConfirmationCheck& c) {
  // Turning automatic delivery off never asks.
  if (!c.automatic) return false;
  bool unchanged = c.storedAutomatic && c.storedDestination == c.destination &&
                   c.typedWebhookEmpty && c.origin == c.storedOrigin;
  // Printer and page count count as changes only when the destination prints. A non-empty typed
  // webhook always counts as a change.
  if (c.destination.prints()) unchanged = unchanged && c.printer == c.storedPrinter && c.pages == c.storedPages;
  if (c.destination.displays()) unchanged = unchanged && c.display == c.storedDisplay;
  return !unchanged;
}

QString confirmationText(DeliveryDestination destination) {
  QString informative = QStringLiteral("Every new issue will go to ") + QString::fromUtf8(destination.title()).toLower() +
                        QStringLiteral(" while this computer is awake.");
  if (destination.displays())
    informative += QStringLiteral("\n\nThe front-page image, including anything private, is uploaded to TRMNL\u2019s cloud.");
  informative += QStringLiteral("\n\nNothing is delivered now; only future issues are.");
  return informative;
}

}  // namespace quillo::settings_rules
