#include "status_text.hpp"

#include "common/result_lines.hpp"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace quillo::status_text {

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

namespace {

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
  if (result.timedOut)
    return prefix + QStringLiteral("Quillo's helper took too long and was stopped; the next check tries again.");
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

namespace {

// lp's diagnosis in the companion's "Print submission failed; …: {diagnosis}", without lp's own
// "lp: " or "/usr/bin/lp: " in front; empty when the message is another one.
QString lpDiagnosis(const QString& message) {
  static const QString lead = QStringLiteral("Print submission failed; verify the printer queue before retrying: ");
  // The companion's refusal: "The printer refused {issue}; nothing was queued. {diagnosis}".
  static const QString refused = QString::fromUtf8(result_lines::printer_refused.data(),
                                                   static_cast<qsizetype>(result_lines::printer_refused.size()));
  static const QString queued = QString::fromUtf8(result_lines::nothing_queued.data(),
                                                  static_cast<qsizetype>(result_lines::nothing_queued.size()));
  if (message.startsWith(refused)) {
    const qsizetype end = message.indexOf(queued, refused.size());
    return end < 0 ? QString() : message.mid(end + queued.size()).trimmed();
  }
  if (!message.startsWith(lead)) return QString();
  QString diagnosis = message.mid(lead.size()).trimmed();
  static const QRegularExpression program(QStringLiteral("^(/usr/bin/)?lp:\\s*"));
  diagnosis.remove(program);
  return diagnosis;
}

}  // namespace

QString withoutFinalStop(QString text) {
  while (text.endsWith(QLatin1Char('.'))) text.chop(1);
  return text;
}

bool lpRefused(const QString& message) { return !lpDiagnosis(message).isEmpty(); }

QString printReason(const QString& message, const QString& printer) {
  const QString diagnosis = lpDiagnosis(message);
  if (diagnosis.isEmpty()) return message;
  static const QRegularExpression notAccepting(QStringLiteral("^Destination \"[^\"]*\" is not accepting jobs\\.?$"));
  if (notAccepting.match(diagnosis).hasMatch()) return printer + QStringLiteral(" is not accepting jobs");
  static const QRegularExpression noQueue(QStringLiteral("^(The printer or class does not exist|Unknown destination)"));
  if (noQueue.match(diagnosis).hasMatch()) return printer + QStringLiteral(" is not set up in CUPS");
  return printer + QStringLiteral(" refused the job: ") + withoutFinalStop(diagnosis);
}

QString webhookRule(const QString& webhook) {
  const QUrl url(webhook.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https")) return QStringLiteral("is not an https address");
  if (url.host() != QLatin1String("trmnl.com") || (url.port() != -1 && url.port() != 443))
    return QStringLiteral("is not on trmnl.com");
  if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasFragment())
    return QStringLiteral("has a user name, password or # part");
  if (!url.path().startsWith(QLatin1String("/api/")) || url.path().size() <= 5)
    return QStringLiteral("is not an image webhook path (/api/…)");
  return QString();
}

int rejectedStatus(const QString& message) {
  static const QRegularExpression rejected(QStringLiteral("^TRMNL rejected the upload \\(HTTP (\\d+)\\)"));
  const QRegularExpressionMatch match = rejected.match(message);
  return match.hasMatch() ? match.captured(1).toInt() : 0;
}

QString displayReason(const QString& message, const QString& webhook) {
  if (message.startsWith(QLatin1String("Use a ")) && message.contains(QLatin1String("HTTPS image webhook"))) {
    const QString rule = webhookRule(webhook);
    if (!rule.isEmpty())
      return QStringLiteral("the webhook ") + rule +
             QStringLiteral(". Paste the Webhook Image URL of your TRMNL plugin in Settings.");
  }
  switch (rejectedStatus(message)) {
    case 0:
      return message;
    case 404:
      return QStringLiteral("TRMNL has no plugin at this webhook (HTTP 404). Paste the plugin's Webhook Image URL "
                            "in Settings.");
    case 401:
    case 403:
      return QStringLiteral("TRMNL refused this webhook (HTTP %1). Paste the plugin's Webhook Image URL in Settings.")
          .arg(rejectedStatus(message));
    default:
      return message;
  }
}

QString clockTime(const QDateTime& when) {
  // Hours and minutes as the desktop writes them; some locales' short format carries seconds.
  QString format = QLocale().timeFormat(QLocale::ShortFormat);
  format.remove(QStringLiteral(":ss"));
  return QLocale().toString(when.toLocalTime().time(), format);
}

QString logLine(const QString& status) {
  QString line = status;
  line.replace(QLatin1String("\r\n"), QLatin1String(" "));
  for (const QChar breakChar : {QChar(u'\n'), QChar(u'\r'), QChar(u'\u2028'), QChar(u'\u2029')})
    line.replace(breakChar, QLatin1Char(' '));
  return QStringLiteral("Quillo status: ") + line;
}

}  // namespace quillo::status_text
