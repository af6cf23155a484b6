#include "status_text.hpp"

#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace quillo::status_text {

namespace {

// The companion's messages for a delivery held by its marker.
constexpr const char16_t* heldPrint = u"A previous print job has an uncertain result";
constexpr const char16_t* heldDisplay[] = {u"Display upload result is uncertain",
                                            u"A display sync is in progress or uncertain"};

// The companion's message: the last non-empty line of its output, without "Quillo: ".
QString companionMessage(const QString& output) {
  const QStringList lines = output.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
  for (qsizetype i = lines.size() - 1; i >= 0; --i) {
    QString line = lines[i].trimmed();
    if (line.isEmpty()) continue;
    if (line.startsWith(QLatin1String("Quillo: "))) line.remove(0, 8);
    return line;
  }
  return QString();
}

// curl's exit code in "Quillo request failed: curl: (N) ...", or -1.
int curlCode(const QString& message) {
  static const QRegularExpression pattern(QStringLiteral("^Quillo request failed: curl: \\((\\d+)\\) (.*)$"));
  const QRegularExpressionMatch match = pattern.match(message);
  return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// Plain words for curl's ways of not reaching a host; empty for the others.
QString unreachableReason(int code) {
  switch (code) {
    case 5:
      return QStringLiteral("the proxy's name could not be found");
    case 6:
      return QStringLiteral("its name could not be found; check your internet connection");
    case 7:
      return QStringLiteral("the connection was refused or the network is down");
    case 28:
      return QStringLiteral("it did not answer in time");
    case 52:
      return QStringLiteral("it closed the connection without an answer");
    case 55:
    case 56:
      return QStringLiteral("the connection broke off");
    case 35:
    case 51:
    case 53:
    case 54:
    case 58:
    case 59:
    case 60:
    case 64:
    case 66:
    case 77:
    case 80:
    case 82:
    case 83:
    case 90:
    case 91:
      return QStringLiteral("its secure connection could not be verified");
    default:
      return QString();
  }
}

}  // namespace

QString hostOf(const QString& address) {
  const QUrl url(address);
  if (url.host().isEmpty()) return QString();
  return url.port() == -1 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
}

QString stepFailure(const QString& prefix, const CommandResult& result, const QString& host, const QString& companion) {
  // command() reports a child it could not start as "Could not run quillo-print: <reason>".
  if (result.output.startsWith(QLatin1String("Could not run "))) {
    if (!QFileInfo::exists(companion))
      return prefix + QStringLiteral("Quillo's helper program is missing: ") + companion +
             QStringLiteral(". Reinstall Quillo.");
    const qsizetype colon = result.output.indexOf(QLatin1String(": "));
    const QString reason = colon >= 0 ? result.output.mid(colon + 2).trimmed() : result.output.trimmed();
    return prefix + QStringLiteral("Quillo's helper program could not be started: ") + companion +
           QStringLiteral(" (") + reason + QStringLiteral("). Reinstall Quillo.");
  }
  const QString message = companionMessage(result.output);
  const int code = curlCode(message);
  if (code == 22) {
    static const QRegularExpression refused(QStringLiteral("returned error: (401|403)\\s*$"));
    if (refused.match(message).hasMatch()) return QString::fromUtf16(refusedKey);
  }
  if (const QString reason = unreachableReason(code); !reason.isEmpty() && !host.isEmpty())
    return prefix + QStringLiteral("Can't reach ") + host + QStringLiteral(": ") + reason + QLatin1Char('.');
  return prefix + message;
}

Held held(const QString& status) {
  if (status.contains(QString::fromUtf16(heldPrint))) return Held::print;
  for (const char16_t* text : heldDisplay)
    if (status.contains(QString::fromUtf16(text))) return Held::display;
  return Held::none;
}

Health health(const QString& status) {
  if (held(status) != Held::none) return Health::attention;
  for (const char* text : {"Finish device setup in Settings", "Authorize your connection in Settings",
                           "Add your delivery key", "Connect your newspaper in Settings",
                           "Enable local delivery in Quillo web preferences"})
    if (status == QLatin1String(text)) return Health::attention;
  if (status == QString::fromUtf16(refusedKey)) return Health::attention;
  for (const char* text : {"Check failed: ", "Print stopped: ", "Could not save: "})
    if (status.startsWith(QLatin1String(text))) return Health::failing;
  for (const char* text : {"Display stopped: ", "Display render failed: "})
    if (status.contains(QLatin1String(text))) return Health::failing;
  for (const char* text : {"Validated PDF is unavailable", "No validated issue available"})
    if (status == QLatin1String(text)) return Health::failing;
  return Health::fine;
}

QString logLine(const QString& status) {
  QString line = status;
  line.replace(QLatin1String("\r\n"), QLatin1String(" "));
  for (const QChar breakChar : {QChar(u'\n'), QChar(u'\r'), QChar(u'\u2028'), QChar(u'\u2029')})
    line.replace(breakChar, QLatin1Char(' '));
  return QStringLiteral("Quillo status: ") + line;
}

}  // namespace quillo::status_text
