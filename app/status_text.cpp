/*
 * Turns what the companion program printed into status lines a person can act on. stepFailure
 * classifies a finished run, in this order: not started, timed out, key refused, host unreachable,
 * anything else. It reads the run's last non-empty output line through companionMessage and a curl
 * exit code from that line. printReason and displayReason then reword the print and display steps'
 * messages, using the lp refusal parser and the webhook and HTTP-status checks. cutAtWord and
 * logLine shape the result for the menu and for standard error.
 */
#include "status_text.hpp"

#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QUrl>
#include <optional>

#include "common/result_lines.hpp"

namespace quillo::status_text {

QString companionMessage(const QString& output) {
  // Splitting on either CR or LF handles both CRLF and lone CR output. Lines that hold only spaces
  // survive the split, but the trim below skips them. For example, "a\nQuillo: done\n  \n" gives
  // "done".
  const QStringList lines = output.split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
  for (qsizetype i = lines.size() - 1; i >= 0; --i) {
    QString line = lines[i].trimmed();
    if (line.isEmpty()) continue;
    // The length 8 is the size of "Quillo: ". The prefix is removed only from the chosen line and
    // only once.
    if (line.startsWith(QLatin1String("Quillo: "))) line.remove(0, 8);
    return line;
  }
  // The result is empty when the output has no visible line.
  return QString();
}

namespace {

// curl's exit code in "Quillo request failed: curl: (N) ...", or -1.
int curlCode(const QString& message) {
  static const QString lead = QString::fromUtf8(result_lines::request_failed);
  if (!message.startsWith(lead)) return -1;
  // The pattern is anchored at both ends and applied to what follows the lead. For example, lead +
  // "curl: (6) Could not resolve host" gives 6.
  static const QRegularExpression pattern(QStringLiteral("^curl: \\((\\d+)\\) (.*)$"));
  const QRegularExpressionMatch match = pattern.match(message.mid(lead.size()));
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
      // For codes not listed here, stepFailure falls through to the companion's own message.
      return QString();
  }
}

}  // namespace

QString hostOf(const QString& address) {
  const QUrl url(address);
  // A relative or unparsable address has no host, so it yields empty, and stepFailure then never
  // reports it as unreachable.
  if (url.host().isEmpty()) return QString();
  return url.port() == -1 ? url.host() : url.host() + QLatin1Char(':') + QString::number(url.port());
}

StepFailure stepFailure(const CommandResult& result, const QString& host, const QString& companion) {
  using Kind = StepFailure::Kind;
  // The start failure is checked first because such a run has no companion output to read. Both
  // this case and a timeout leave `message` empty.
  if (result.notStarted) {
    if (!QFileInfo::exists(companion))
      return {Kind::notStarted, QStringLiteral("Quillo's helper program is missing: ") + companion +
                                    QStringLiteral(". Reinstall Quillo."), {}};
    // command() gives "Could not run quillo-print: <reason>".
    const qsizetype colon = result.output.indexOf(QLatin1String(": "));
    // Only the text after the first ": " is kept. For example, "Could not run quillo-print: No
    // such file" gives "No such file". Without a colon, the whole trimmed output is used.
    const QString reason = colon >= 0 ? result.output.mid(colon + 2).trimmed() : result.output.trimmed();
    return {Kind::notStarted, QStringLiteral("Quillo's helper program could not be started: ") + companion +
                                  QStringLiteral(" (") + reason + QStringLiteral("). Reinstall Quillo."), {}};
  }
  if (result.timedOut)
    return {Kind::timedOut, QStringLiteral("Quillo's helper took too long and was stopped; the next check tries again."), {}};
  const QString message = companionMessage(result.output);
  const int code = curlCode(message);
  // Code 22 is the only case where HTTP 401 or 403 at the end of the line counts as a refused key.
  // Code 22 with any other status falls through, and because unreachableReason(22) is empty, it
  // ends as a companion failure.
  if (code == 22) {
    static const QRegularExpression refused(QStringLiteral("returned error: (401|403)\\s*$"));
    if (refused.match(message).hasMatch()) return {Kind::refusedKey, QString::fromUtf16(refusedKey), message};
  }
  // A known curl reason without a host to name is not reported as unreachable; it is reported as
  // the companion's message instead.
  if (const QString reason = unreachableReason(code); !reason.isEmpty() && !host.isEmpty())
    return {Kind::unreachable, QStringLiteral("Can't reach ") + host + QStringLiteral(": ") + reason + QLatin1Char('.'),
            message};
  return {Kind::companion, message, message};
}

namespace {

// lp's diagnosis in the companion's message of a refused job; none when it is another message.
std::optional<QString> refusal(const QString& message) {
  // "The printer refused A1; nothing was queued. {lp's reason}"
  static const QString refused = QString::fromUtf8(result_lines::printer_refused);
  static const QString queued = QString::fromUtf8(result_lines::nothing_queued);
  if (message.startsWith(refused)) {
    // The search for the "nothing queued" text starts after the refused prefix, so lp's reason is
    // whatever follows it. If that text is missing, the line is not treated as a refusal.
    const qsizetype end = message.indexOf(queued, refused.size());
    if (end < 0) return std::nullopt;
    // This may return an empty string, which still counts as a refusal. lpRefused is true and
    // refusalReason then says only "refused the job".
    return message.mid(end + queued.size()).trimmed();
  }
  // An older companion: "Print submission failed; …: {lp's reason}".
  static const QString lead = QString::fromUtf8(result_lines::print_refused);
  if (!message.startsWith(lead)) return std::nullopt;
  const QString diagnosis = message.mid(lead.size()).trimmed();
  // "lp " and the runner's own words: lp was ended or could not run, nobody knows what it did.
  if (diagnosis.startsWith(QLatin1String("lp ")) && !diagnosis.startsWith(QLatin1String("lp: "))) return std::nullopt;
  return diagnosis;
}

}  // namespace

// An empty result here means either no refusal or an empty diagnosis. lpRefused tells the two
// apart.
QString lpDiagnosis(const QString& message) { return refusal(message).value_or(QString()); }

QString withoutFinalStop(QString text) {
  while (text.endsWith(QLatin1Char('.'))) text.chop(1);
  return text;
}

bool lpRefused(const QString& message) { return refusal(message).has_value(); }

QString printReason(const QString& message, const QString& printer) {
  const std::optional<QString> diagnosis = refusal(message);
  // When the message is not an lp refusal, it is returned unchanged.
  return diagnosis ? refusalReason(*diagnosis, printer) : message;
}

QString refusalReason(const QString& lpSaid, const QString& printer) {
  QString diagnosis = lpSaid.trimmed();
  // lp names itself first ("lp: " or "/usr/bin/lp: "); a person need not read it.
  static const QRegularExpression program(QStringLiteral("^(/usr/bin/)?lp:\\s*"));
  // Both "lp: " and "/usr/bin/lp:" are dropped, together with the whitespace after them, before
  // the phrases below are matched.
  diagnosis.remove(program);
  if (diagnosis.isEmpty()) return printer + QStringLiteral(" refused the job");
  static const QRegularExpression notAccepting(QStringLiteral("^Destination \"[^\"]*\" is not accepting jobs\\.?$"));
  // For example, 'lp: Destination "Office" is not accepting jobs.' with printer "Office Laser"
  // gives "Office Laser is not accepting jobs".
  if (notAccepting.match(diagnosis).hasMatch()) return printer + QStringLiteral(" is not accepting jobs");
  static const QRegularExpression noQueue(QStringLiteral("^(The printer or class does not exist|Unknown destination)"));
  if (noQueue.match(diagnosis).hasMatch()) return printer + QStringLiteral(" is not set up in CUPS");
  return printer + QStringLiteral(" refused the job: ") + withoutFinalStop(diagnosis);
}

QString webhookRule(const QString& webhook) {
  // StrictMode makes a malformed address invalid instead of being silently repaired. The checks
  // run from scheme to host to credentials to path, and the first rule broken is the one reported.
  const QUrl url(webhook.trimmed(), QUrl::StrictMode);
  if (!url.isValid() || url.scheme() != QLatin1String("https")) return QStringLiteral("is not an https address");
  // An explicit port is accepted only when it is 443.
  if (url.host() != QLatin1String("trmnl.com") || (url.port() != -1 && url.port() != 443))
    return QStringLiteral("is not on trmnl.com");
  if (!url.userName().isEmpty() || !url.password().isEmpty() || url.hasFragment())
    return QStringLiteral("has a user name, password or # part");
  // A bare "/api/" (five characters) is rejected; some path must follow it.
  if (!url.path().startsWith(QLatin1String("/api/")) || url.path().size() <= 5)
    return QStringLiteral("is not an image webhook path (/api/…)");
  return QString();
}

int rejectedStatus(const QString& message) {
  static const QString lead = QString::fromUtf8(result_lines::upload_rejected);
  if (!message.startsWith(lead)) return 0;
  // The digits must directly follow the lead and be closed by ")". For example, lead + "404) Not
  // Found" gives 404. Any other shape gives 0.
  static const QRegularExpression rejected(QStringLiteral("^(\\d+)\\)"));
  const QRegularExpressionMatch match = rejected.match(message.mid(lead.size()));
  return match.hasMatch() ? match.captured(1).toInt() : 0;
}

QString displayReason(const QString& message, const QString& webhook) {
  // The webhook is checked against its rules only for the "unusable" message that names an HTTPS
  // image webhook. If the webhook breaks no rule, the HTTP status decides the wording instead.
  if (message.startsWith(QString::fromUtf8(result_lines::webhook_unusable)) &&
      message.contains(QLatin1String("HTTPS image webhook"))) {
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
  // For example, a short format of "HH:mm:ss" becomes "HH:mm". The time is converted to local time
  // first, so the clock matches the desktop.
  format.remove(QStringLiteral(":ss"));
  return QLocale().toString(when.toLocalTime().time(), format);
}

QString cutAtWord(const QString& text, int count) {
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  qsizetype fits = 0;  // where the first count - 1 characters end (room for the ellipsis)
  for (int taken = 0; taken < count; ++taken) {
    const qsizetype next = graphemes.toNextBoundary();
    // The first boundary that reaches the end of the text means the text has at most `count`
    // characters. toNextBoundary returning -1 also ends the walk, so shorter texts come back
    // whole.
    if (next < 0 || next >= text.size()) return text;
    if (taken < count - 1) fits = next;
  }
  QString cut = text.left(fits);
  // At a word: the space before the word that would be split (one word longer than the line is
  // cut where it must be).
  const bool splitsWord = !text.at(fits).isSpace();
  if (splitsWord) {
    const qsizetype space = cut.lastIndexOf(QLatin1Char(' '));
    // The cut moves back to a space only when that space lies past the middle of the cut. For
    // example, "the quick brown fox" at 12 gives "the quick b" and then "the quick…". Otherwise
    // the word is split.
    if (space > cut.size() / 2) cut.truncate(space);
  }
  while (!cut.isEmpty() && (cut.back().isSpace() || QStringLiteral(",;:·-–—").contains(cut.back()))) cut.chop(1);
  return cut + QChar(u'\u2026');
}

QString logLine(const QString& status) {
  QString line = status;
  // CRLF is replaced first so that it becomes one space rather than two.
  line.replace(QLatin1String("\r\n"), QLatin1String(" "));
  for (const QChar breakChar : {QChar(u'\n'), QChar(u'\r'), QChar(u'\u2028'), QChar(u'\u2029')})
    line.replace(breakChar, QLatin1Char(' '));
  return QStringLiteral("Quillo status: ") + line;
}

}  // namespace quillo::status_text
