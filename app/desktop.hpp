#pragma once
// The application's few contacts with the desktop: its modal questions, opening a file or web
// address in the user's default handler, and ending the application. The delegate reaches them
// only through this interface, so tests answer the questions and record what would be opened.

#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

namespace quillo {

class Desktop {
 public:
  virtual ~Desktop() = default;

  // The window that questions belong to while it is shown (the settings window); none: they
  // stand alone above the other windows.
  virtual void setDialogParent(QWidget* window) { (void)window; }

  // A modal question titled "Quillo" brought to the front, with two buttons: `accept` first (the
  // default) and `cancel`. True only when the user chose `accept`.
  virtual bool confirm(const QString& message, const QString& informativeText, const QString& accept,
                       const QString& cancel) = 0;

  // The same question with `cancel` as the default button (Return cancels), for a step that
  // cannot be taken back.
  virtual bool confirmCancelDefault(const QString& message, const QString& informativeText, const QString& accept,
                                    const QString& cancel) {
    return confirm(message, informativeText, accept, cancel);
  }

  // Opens a web address in the browser, or a local file in its default application. Failures are
  // not reported.
  virtual void open(const QUrl& url) = 0;

  // Ends the application's event loop.
  virtual void quit() = 0;
};

// The real desktop: QMessageBox, QDesktopServices and QApplication.
class QtDesktop final : public Desktop {
 public:
  void setDialogParent(QWidget* window) override { parent_ = window; }
  bool confirm(const QString& message, const QString& informativeText, const QString& accept,
               const QString& cancel) override;
  bool confirmCancelDefault(const QString& message, const QString& informativeText, const QString& accept,
                            const QString& cancel) override;
  void open(const QUrl& url) override;
  void quit() override;

 private:
  bool ask(const QString& message, const QString& informativeText, const QString& accept, const QString& cancel,
           bool cancelDefault);

  QPointer<QWidget> parent_;
};

}  // namespace quillo
