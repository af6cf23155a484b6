#include "printer_list.hpp"

#include <cups/cups.h>

#include <algorithm>

namespace quillo {

namespace {

// Gives up a wait on the scheduler once the read's deadline has passed.
struct Deadline {
  std::chrono::steady_clock::time_point at;
  bool passed = false;
};

int keepWaiting(http_t*, void* data) {
  auto* deadline = static_cast<Deadline*>(data);
  if (std::chrono::steady_clock::now() < deadline->at) return 1;
  deadline->passed = true;
  return 0;
}

}  // namespace

PrinterList listPrinters(std::chrono::milliseconds limit) {
  PrinterList list;
  const QString notRunning = QStringLiteral("CUPS is not running");
  const QString notAnswering = QStringLiteral("CUPS is not answering");
  // libcups keeps the server it found first; ask afresh where the scheduler is (CUPS_SERVER may
  // have changed).
  cupsSetServer(nullptr);
  Deadline deadline{std::chrono::steady_clock::now() + limit};
  const auto remaining = [&] {
    return std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - std::chrono::steady_clock::now()).count());
  };
  int cancel = 0;
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              static_cast<int>(remaining()), &cancel);
  if (!http) {
    // Nobody listens (the socket is gone or refuses), or a host did not answer in time.
    list.problem = std::chrono::steady_clock::now() >= deadline.at ? notAnswering : notRunning;
    return list;
  }
  // A scheduler that accepted the connection but does not answer (stopped, overloaded) is given
  // up at the deadline.
  httpSetTimeout(http, static_cast<double>(remaining()) / 1000.0, keepWaiting, &deadline);
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const attributes[] = {"printer-name", "printer-info", "printer-state",
                                           "printer-is-accepting-jobs"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof attributes / sizeof *attributes), nullptr, attributes);
  ipp_t* response = cupsDoRequest(http, request, "/");
  const ipp_status_t status = cupsLastError();
  if (!response || (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND)) {
    if (response) ippDelete(response);
    // No scheduler to talk to reads as "CUPS is not running"; any other refusal gives its reason.
    if (deadline.passed)
      list.problem = notAnswering;
    else if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL)
      list.problem = notRunning;
    else
      list.problem = QStringLiteral("CUPS did not list the printers: ") + QString::fromUtf8(cupsLastErrorString());
    httpClose(http);
    return list;
  }
  // The answer holds one group of attributes per queue, in any order, separated by group tags.
  QString name, info;
  bool stopped = false, accepting = true;
  const auto flush = [&] {
    if (!name.isEmpty()) {
      list.names.append(name);
      if (!info.isEmpty()) list.descriptions.insert(name, info);
      if (stopped) list.paused.insert(name);
      if (!accepting) list.refusing.insert(name);
    }
    name.clear();
    info.clear();
    stopped = false;
    accepting = true;
  };
  for (ipp_attribute_t* attribute = ippFirstAttribute(response); attribute; attribute = ippNextAttribute(response)) {
    const char* attributeName = ippGetName(attribute);
    if (!attributeName) {
      flush();
      continue;
    }
    if (ippGetGroupTag(attribute) != IPP_TAG_PRINTER) continue;
    if (qstrcmp(attributeName, "printer-state") == 0) {
      stopped = ippGetInteger(attribute, 0) == IPP_PSTATE_STOPPED;
      continue;
    }
    if (qstrcmp(attributeName, "printer-is-accepting-jobs") == 0) {
      accepting = ippGetBoolean(attribute, 0) != 0;
      continue;
    }
    const QString value = QString::fromUtf8(ippGetString(attribute, 0, nullptr));
    if (qstrcmp(attributeName, "printer-name") == 0) name = value;
    else if (qstrcmp(attributeName, "printer-info") == 0) info = value;
  }
  flush();
  ippDelete(response);
  if (const char* fallback = cupsGetDefault2(http)) list.defaultName = QString::fromUtf8(fallback);
  httpClose(http);
  return list;
}

QStringList parsePrinters(const QString& lpstatOutput) {
  QStringList names;
  for (const QString& line : lpstatOutput.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.size() >= 2 && words[0] == QLatin1String("printer")) names.append(words[1]);
  }
  return names;
}

QString printerTitle(const PrinterList& list, const QString& name) {
  QString title = list.descriptions.value(name);
  if (title.trimmed().isEmpty()) title = name;
  if (!list.defaultName.isEmpty() && name == list.defaultName) title += QStringLiteral(" (default)");
  // A queue that would refuse a job, or hold it, says so where it is chosen.
  if (list.refusing.contains(name)) title += QStringLiteral(" \u00b7 not accepting jobs");
  else if (list.paused.contains(name)) title += QStringLiteral(" \u00b7 paused");
  return title;
}

}  // namespace quillo
