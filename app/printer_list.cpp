#include "printer_list.hpp"

#include <cups/cups.h>

namespace quillo {

PrinterList listPrinters() {
  PrinterList list;
  // libcups keeps the server it found first; ask afresh where the scheduler is (CUPS_SERVER may
  // have changed) and drop the connection to the old one.
  cupsSetServer(nullptr);
  ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
  static const char* const attributes[] = {"printer-name", "printer-info"};
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(sizeof attributes / sizeof *attributes), nullptr, attributes);
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
  const ipp_status_t status = cupsLastError();
  if (!response || (status > IPP_STATUS_OK_EVENTS_COMPLETE && status != IPP_STATUS_ERROR_NOT_FOUND)) {
    if (response) ippDelete(response);
    // No scheduler to talk to reads as "CUPS is not running"; any other refusal gives its reason.
    list.problem = status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_INTERNAL
                       ? QStringLiteral("CUPS is not running")
                       : QStringLiteral("CUPS did not list the printers: ") +
                             QString::fromUtf8(cupsLastErrorString());
    return list;
  }
  // The answer holds one group of attributes per queue, separated by group tags.
  QString name, info;
  const auto flush = [&] {
    if (!name.isEmpty()) {
      list.names.append(name);
      if (!info.isEmpty()) list.descriptions.insert(name, info);
    }
    name.clear();
    info.clear();
  };
  for (ipp_attribute_t* attribute = ippFirstAttribute(response); attribute; attribute = ippNextAttribute(response)) {
    const char* attributeName = ippGetName(attribute);
    if (!attributeName) {
      flush();
      continue;
    }
    if (ippGetGroupTag(attribute) != IPP_TAG_PRINTER) continue;
    const QString value = QString::fromUtf8(ippGetString(attribute, 0, nullptr));
    if (qstrcmp(attributeName, "printer-name") == 0) {
      flush();
      name = value;
    }
    else if (qstrcmp(attributeName, "printer-info") == 0) info = value;
  }
  flush();
  ippDelete(response);
  if (const char* fallback = cupsGetDefault2(CUPS_HTTP_DEFAULT)) list.defaultName = QString::fromUtf8(fallback);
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
  return title;
}

}  // namespace quillo
