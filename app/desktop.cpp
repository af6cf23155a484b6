#include "desktop.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>

namespace quillo {

bool QtDesktop::confirm(const QString& message, const QString& informativeText, const QString& accept,
                        const QString& cancel) {
  QMessageBox box;
  box.setIcon(QMessageBox::Question);
  box.setText(message);
  box.setInformativeText(informativeText);
  QPushButton* acceptButton = box.addButton(accept, QMessageBox::AcceptRole);
  QPushButton* cancelButton = box.addButton(cancel, QMessageBox::RejectRole);
  box.setDefaultButton(acceptButton);
  box.setEscapeButton(cancelButton);
  // A tray application has no window in front; raise the question above the others.
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
  return box.clickedButton() == acceptButton;
}

void QtDesktop::open(const QUrl& url) { QDesktopServices::openUrl(url); }

void QtDesktop::quit() { QApplication::quit(); }

}  // namespace quillo
