/*
 * Implements the desktop interface with Qt. Both confirmation variants go through one private
 * ask() that builds a modal QMessageBox and differ only in which button is the default. open() and
 * quit() pass straight to QDesktopServices and QApplication.
 */
#include "desktop.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>

namespace quillo {

bool QtDesktop::confirm(const QString& message, const QString& informativeText, const QString& accept,
                        const QString& cancel) {
  return ask(message, informativeText, accept, cancel, false);
}

bool QtDesktop::confirmCancelDefault(const QString& message, const QString& informativeText, const QString& accept,
                                     const QString& cancel) {
  return ask(message, informativeText, accept, cancel, true);
}

bool QtDesktop::ask(const QString& message, const QString& informativeText, const QString& accept,
                    const QString& cancel, bool cancelDefault) {
  // A question belongs to the settings window while it is shown; otherwise it stands alone.
  QWidget* owner = parent_ && parent_->isVisible() ? parent_.data() : nullptr;
  QMessageBox box(owner);
  box.setWindowTitle(QStringLiteral("Quillo"));
  box.setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
  // Without an owner, the box is application-modal and kept above other windows, so a question
  // raised while the settings window is hidden still comes to the front.
  box.setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                     (owner ? Qt::WindowFlags() : Qt::WindowStaysOnTopHint));
  box.setIcon(QMessageBox::Question);
  box.setText(message);
  box.setInformativeText(informativeText);
  QPushButton* acceptButton = box.addButton(accept, QMessageBox::AcceptRole);
  QPushButton* cancelButton = box.addButton(cancel, QMessageBox::RejectRole);
  box.setDefaultButton(cancelDefault ? cancelButton : acceptButton);
  // Escape and the title bar's close button both act as the cancel button, so closing the box
  // without choosing returns false.
  box.setEscapeButton(cancelButton);
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
  return box.clickedButton() == acceptButton;
}

void QtDesktop::open(const QUrl& url) { QDesktopServices::openUrl(url); }

void QtDesktop::quit() { QApplication::quit(); }

}  // namespace quillo
